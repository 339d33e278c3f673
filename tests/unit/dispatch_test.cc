#include "hub/api/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api_fixture.h"
#include "hub/store/identifiers.h"
#include "protocol/methods.h"

namespace vantorel::hub::api {
namespace {

TEST(IsAdministratorTest, ExactBytesOfTheSameLength) {
  const std::string admin(48, 'a');
  static const struct {
    std::string bearer;
    bool admin;
  } kCases[] = {
      {std::string(48, 'a'), true},
      {std::string(47, 'a') + "b", false},  // differs in the last byte only
      {"b" + std::string(47, 'a'), false},  // differs in the first byte only
      {std::string(49, 'a'), false},        // one byte longer
      {std::string(47, 'a'), false},        // a prefix
      {"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsAdministrator(c.bearer, admin), c.admin) << c.bearer;
  }
  EXPECT_FALSE(IsAdministrator("", "")) << "an empty credential opens nothing";
}

TEST(FindBindingTest, EveryMethodOfTheTableAndNoOther) {
  for (const protocol::Method& method : protocol::kMethods) {
    const Binding* binding = FindBinding(method.name);
    ASSERT_NE(binding, nullptr) << method.name;
    EXPECT_EQ(binding->name, method.name);
  }
  for (const char* name : {"", "Health", "health ", "health/x", "/health"}) {
    EXPECT_EQ(FindBinding(name), nullptr) << "'" << name << "'";
    EXPECT_EQ(protocol::FindMethod(name), nullptr) << "'" << name << "'";
  }
}

class ExecuteTest : public ApiTest {
 protected:
  Outcome Run(std::string_view method, std::string_view bearer,
              std::string_view body) {
    return Execute(*store_, method, bearer, admin_, body);
  }

  // Registers (p, e) and returns a consumer token for it.
  std::string Consumer() {
    Outcome project = Run("project", admin_, ProjectBody());
    EXPECT_TRUE(project.ok()) << project.message();
    Outcome grant = Run("grant", admin_,
                        R"({"project":"p","environment":"e",)"
                        R"("consumer":"agent","approval":"yes"})");
    EXPECT_TRUE(grant.ok()) << grant.message();
    std::map<std::string, std::string> reply;
    EXPECT_TRUE(json::Unmarshal((*grant)->text, reply).ok());
    return reply["token"];
  }
};

TEST_F(ExecuteTest, CallerClasses) {
  const std::string consumer = Consumer();
  static const char kUnauthorized[] = "UNAUTHORIZED";
  const struct {
    const char* method;
    std::string bearer;
    const char* body;
    const char* error;
  } kCases[] = {
      // The administrator credential is not a grant.
      {"recall", admin_, "{}", kUnauthorized},
      {"recall", "", "{}", kUnauthorized},
      // Authentication comes before the body is looked at.
      {"recall", "nope", "not json", kUnauthorized},
      // A consumer token opens no administrator method, known or not.
      {"health", consumer, "", kUnauthorized},
      {"grant", consumer, "{}", kUnauthorized},
      {"no_such_method", consumer, "{}", kUnauthorized},
      {"no_such_method", "", "{}", kUnauthorized},
      // The administrator is told the method does not exist.
      {"no_such_method", admin_, "{}", "UNKNOWN_METHOD"},
      {"", admin_, "{}", "UNKNOWN_METHOD"},
      {"HEALTH", admin_, "", "UNKNOWN_METHOD"},
      {"health/x", admin_, "", "UNKNOWN_METHOD"},
      // The class is decided before the body is examined.
      {"project", consumer, "not json", kUnauthorized},
      {"project", admin_, "", "EOF"},
      {"project", admin_, "{}{}", "exactly one JSON object required"},
      {"project", admin_, "{} x", "exactly one JSON object required"},
      // null leaves the record empty, so the operation sees empty fields.
      {"project", admin_, "null",
       "project, environment and approval are required"},
  };
  for (const auto& c : kCases) {
    Outcome got = Run(c.method, c.bearer, c.body);
    EXPECT_EQ(got.message(), c.error) << c.method << " body " << c.body;
    EXPECT_EQ(got.status().kind(), c.error == std::string(kUnauthorized)
                                       ? StatusKind::kUnauthorized
                                       : StatusKind::kInvalid)
        << c.method << " body " << c.body;
  }
}

TEST_F(ExecuteTest, EachMethodOpensOnlyToItsCallerClass) {
  const std::string consumer = Consumer();
  for (const protocol::Method& method : protocol::kMethods) {
    const bool for_consumer = method.caller == protocol::Caller::kConsumer;
    // The wrong credential is refused before the body is looked at.
    EXPECT_EQ(Run(method.name, for_consumer ? admin_ : consumer, "not json")
                  .message(),
              "UNAUTHORIZED")
        << method.name;
    // The right one gets past authentication ("health" reads no body).
    Outcome got = Run(method.name, for_consumer ? consumer : admin_, "{}{}");
    if (method.name != "health") {
      EXPECT_EQ(got.message(), "exactly one JSON object required")
          << method.name;
    }
  }
}

TEST_F(ExecuteTest, ConsumerReachesReadMethods) {
  const std::string consumer = Consumer();
  Outcome got = Run("sessions_list", consumer, "{}");
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->text, "[]");
  // Past authentication, the body is decoded for the operation.
  EXPECT_EQ(Run("recall", consumer, "{}{}").message(),
            "exactly one JSON object required");
  // An unknown token never gets that far.
  EXPECT_EQ(Run("recall", consumer + "0", "{}{}").message(), "UNAUTHORIZED");
}

TEST_F(ExecuteTest, HealthIgnoresTheBody) {
  Outcome got = Run("health", admin_, "\x01 not json at all");
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->text,
            R"({"capture":"explicit snapshots","models":"disabled",)"
            R"("status":"ready"})");
}

TEST_F(ExecuteTest, ProjectDecodesStrictlyAndChangesOnlyState) {
  EXPECT_EQ(
      Run("project", admin_, ProjectBody().insert(1, "\"extra\":1,")).message(),
      "json: unknown field \"extra\"");
  // Keys match the record's names without regard to letter case.
  Outcome got = Run("project", admin_, ProjectBody("PROJECT"));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_FALSE(got->has_value()) << "a state change has no data";
  Result<std::string> revision = store_->Revision();
  ASSERT_TRUE(revision.ok());
  EXPECT_EQ(*revision, "0:1");
}

TEST_F(ExecuteTest, GrantRepliesWithTokenAndItsHash) {
  ASSERT_TRUE(Run("project", admin_, ProjectBody()).ok());
  Outcome got = Run("grant", admin_,
                    R"({"project":"p","environment":"e","consumer":"c",)"
                    R"("approval":"yes"})");
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got->has_value());
  const std::string& text = (*got)->text;
  ASSERT_EQ(text.substr(0, 7), "{\"id\":\"") << "keys in ascending order";
  std::map<std::string, std::string> reply;
  ASSERT_TRUE(json::Unmarshal(text, reply).ok());
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["token"].size(), 48u);
  EXPECT_EQ(reply["id"], store::Hash(reply["token"]));
}

}  // namespace
}  // namespace vantorel::hub::api
