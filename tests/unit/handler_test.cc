/*
 * Unit tests for the hub's request handling. The helpers StatusFor, BearerToken, DecodePath and
 * OriginOf are checked against tables of inputs. Handle is driven directly with the ApiTest
 * fixture's store and admin token. Each reply is compared on status, exact JSON body and a fixed
 * pair of headers. The cases show that method, path and origin admission is decided before the
 * body is looked at, and that every reply needs a readable revision.
 */
#include "hub/api/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "api_fixture.h"

namespace vantorel::hub::api {
namespace {

// The table shows three rules. UNAUTHORIZED anywhere in the text gives 401. UNAVAILABLE and
// REVISION_CONFLICT give 404 and 409 only as the whole text, so an added suffix or a trailing
// space falls back to 400. The empty string also gets 400.
TEST(StatusForTest, OneMappingForEveryErrorText) {
  static const struct {
    const char* error;
    unsigned status;
  } kCases[] = {
      {"UNAUTHORIZED", 401},
      {"relay: UNAUTHORIZED by peer", 401},  // contained anywhere
      {"UNAVAILABLE", 404},
      {"UNAVAILABLE: more", 400},  // only the exact text
      {"REVISION_CONFLICT", 409},
      {"REVISION_CONFLICT ", 400},
      {"UNKNOWN_METHOD", 400},
      {"root must be a directory", 400},
      {"", 400},
  };
  for (const auto& c : kCases) {
    // The text is quoted in the failure output so the empty and trailing-space cases can be told
    // apart.
    EXPECT_EQ(StatusFor(c.error), c.status) << "'" << c.error << "'";
  }
}

// The prefix is removed only when the header starts with exactly "Bearer " in that case and with
// one space. With two spaces the second space stays in the token, "Bearer" alone is kept whole,
// and a header without the prefix is taken as the bare token.
TEST(BearerTokenTest, OnlyTheExactPrefixIsRemoved) {
  static const struct {
    const char* header;
    const char* token;
  } kCases[] = {
      {"Bearer abc", "abc"},
      {"abc", "abc"},
      {"bearer abc", "bearer abc"},
      {"Bearer  abc", " abc"},
      {"Bearer", "Bearer"},
      {"Bearer ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BearerToken(c.header), c.token) << "'" << c.header << "'";
  }
}

// DecodePath drops the query and percent-decodes, turning %2F into a slash. It accepts a target
// starting with / or an absolute URL whose path it keeps. An absolute URL with no path gives the
// empty string, not nullopt, while a bad or cut-off escape, or a target of neither form, gives
// nullopt.
TEST(DecodePathTest, DecodedWithoutQuery) {
  static const struct {
    const char* target;
    std::optional<std::string> path;
  } kCases[] = {
      {"/v1/health", "/v1/health"},
      {"/v1/health?x=1&y", "/v1/health"},
      {"/v1/%68ealth", "/v1/health"},
      {"/v1/a%2Fb", "/v1/a/b"},
      {"/v1/", "/v1/"},
      {"http://127.0.0.1:7341/v1/health?q", "/v1/health"},
      {"http://127.0.0.1:7341", ""},
      {"/v1/%zz", std::nullopt},  // bad escapes
      {"/v1/%4", std::nullopt},
      {"/v1/%", std::nullopt},
      {"v1/health", std::nullopt},  // neither form
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DecodePath(c.target), c.path) << c.target;
  }
}

// Calls Handle directly with the fixture's store and admin token.
class HandleTest : public ApiTest {
 protected:
  // The body defaults to "{}". As the admission cases show, a nullopt body is answered with
  // REQUEST_TOO_LARGE once the request is admitted.
  Reply Post(std::string_view path, std::string_view authorization,
             std::optional<std::string_view> body = "{}",
             std::string_view origin = "") {
    Request request;
    request.method = "POST";
    request.path = path;
    request.origin = origin;
    request.authorization = authorization;
    request.body = body;
    return Handle(*store_, admin_, request);
  }
  // Builds the standard header form from the fixture's admin token each time it is called.
  std::string Bearer() const { return "Bearer " + admin_; }
};

void ExpectReplyHeaders(const Reply& reply) {
  // Every reply must carry exactly these two headers, in this order. ASSERT on the size stops the
  // test before it indexes past the end.
  ASSERT_EQ(reply.headers.size(), 2u);
  EXPECT_EQ(reply.headers[0].first, "Content-Type");
  EXPECT_EQ(reply.headers[0].second, "application/json");
  EXPECT_EQ(reply.headers[1].first, "Cache-Control");
  EXPECT_EQ(reply.headers[1].second, "no-store");
}

// OriginOf returns the first non-empty value among the fields, or empty if there is none. A blank
// field therefore cannot mask a later one, and the literal "null" counts as a value.
TEST(OriginOfTest, AnyNonEmptyFieldCounts) {
  static const struct {
    std::vector<std::string_view> values;
    std::string_view want;
  } kCases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"http://a"}, "http://a"},
      // An empty field first must not hide the one after it.
      {{"", "http://evil"}, "http://evil"},
      {{"http://a", ""}, "http://a"},
      {{"", "", "null"}, "null"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OriginOf(c.values), c.want) << ::testing::PrintToString(c.values);
  }
}

// Requests that fail admission get 403 FORBIDDEN whatever their body. The method must be exactly
// POST, the path must begin with /v1/, and an origin is refused even when it is a loopback one.
// Only an admitted request has its body judged (413 when unreadable). After that, the text
// following /v1/ names the method, so an empty name or one containing a slash is UNKNOWN_METHOD.
TEST_F(HandleTest, AdmissionBeforeAnythingElse) {
  const std::string auth = Bearer();
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string origin;
    std::optional<std::string_view> body;
    unsigned status;
    const char* reply;
  } kCases[] = {
      {"GET", "GET", "/v1/health", "", "", 403, "{\"error\":\"FORBIDDEN\"}\n"},
      {"lower-case post", "post", "/v1/health", "", "", 403,
       "{\"error\":\"FORBIDDEN\"}\n"},
      {"no prefix", "POST", "/health", "", "", 403,
       "{\"error\":\"FORBIDDEN\"}\n"},
      {"bare v1", "POST", "/v1", "", "", 403, "{\"error\":\"FORBIDDEN\"}\n"},
      {"origin", "POST", "/v1/health", "http://127.0.0.1", "", 403,
       "{\"error\":\"FORBIDDEN\"}\n"},
      // Admission is decided before the body.
      {"GET, unreadable body", "GET", "/v1/health", "", std::nullopt, 403,
       "{\"error\":\"FORBIDDEN\"}\n"},
      {"unreadable body", "POST", "/v1/health", "", std::nullopt, 413,
       "{\"error\":\"REQUEST_TOO_LARGE\"}\n"},
      {"bare prefix is the empty method", "POST", "/v1/", "", "", 400,
       "{\"error\":\"UNKNOWN_METHOD\"}\n"},
      {"a/b names no method", "POST", "/v1/health/x", "", "", 400,
       "{\"error\":\"UNKNOWN_METHOD\"}\n"},
  };
  for (const auto& c : kCases) {
    // The aggregate order of Request is method, path, origin, authorization, body.
    Request request{c.method, c.path, c.origin, auth, c.body};
    Reply reply = Handle(*store_, admin_, request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
    ExpectReplyHeaders(reply);
  }
}

TEST_F(HandleTest, HealthOnAFreshStore) {
  Reply reply = Post("/v1/health", Bearer(), "");
  EXPECT_EQ(reply.status, 200u);
  // The expected text fixes the key order, the revision after data, and the trailing newline of
  // each body.
  EXPECT_EQ(reply.body,
            "{\"data\":{\"capture\":\"explicit snapshots\",\"models\":"
            "\"disabled\",\"status\":\"ready\"},\"revision\":\"0:0\"}\n");
  ExpectReplyHeaders(reply);
}

// Only the exact "Bearer " prefix or the bare token authenticate. A lower-case scheme, an extra
// space or another scheme leaves text that is not the token, which gives 401.
TEST_F(HandleTest, AuthorizationForms) {
  static const struct {
    const char* prefix;
    unsigned status;
  } kCases[] = {
      {"Bearer ", 200}, {"", 200},  // the bare token
      {"bearer ", 401}, {"Bearer  ", 401}, {"Basic ", 401},
  };
  for (const auto& c : kCases) {
    Reply reply = Post("/v1/health", c.prefix + admin_);
    EXPECT_EQ(reply.status, c.status) << "'" << c.prefix << "'";
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "{\"error\":\"UNAUTHORIZED\"}\n") << c.prefix;
    }
  }
}

TEST_F(HandleTest, StateChangeRepliesWithTheNewRevisionOnly) {
  Reply reply = Post("/v1/project", Bearer(), ProjectBody());
  EXPECT_EQ(reply.status, 200u);
  // Only the second part of the revision moves for a project registration, from 0:0 to 0:1.
  EXPECT_EQ(reply.body, "{\"revision\":\"0:1\"}\n");
  ExpectReplyHeaders(reply);

  // A failed call carries only its error, and changes nothing.
  reply = Post("/v1/project", Bearer(), ProjectBody());
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body.find("\"revision\""), std::string::npos) << reply.body;
  // Health is used to read the current revision, since each successful reply ends with it.
  std::string health = Post("/v1/health", Bearer()).body;
  EXPECT_NE(health.find(",\"revision\":\"0:1\"}\n"), std::string::npos)
      << health;
}

TEST_F(HandleTest, UnreadableRevisionAfterSuccess) {
  // Dropping meta makes the revision unreadable even though health itself succeeds. The reply is
  // then 503 with the error text, not a 200 without a revision.
  ASSERT_TRUE(store_->policy()->Exec("DROP TABLE meta").ok());
  Reply reply = Post("/v1/health", Bearer());
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, "{\"error\":\"authority unavailable\"}\n");
  ExpectReplyHeaders(reply);
}

// An exception escaping a handler becomes 500 INTERNAL_ERROR, and stderr gets exactly one line.
// That line is kStrayException followed by the quoted what() text, or by kUnknownException for a
// throw that is not a std::exception. Because the match is exact, nothing of the request body,
// such as its approval field, is logged.
TEST_F(HandleTest, StrayExceptionIsAnInternalErrorWithItsCauseLogged) {
  // An activity report reads the store's clock, which throws here.
  ASSERT_TRUE(store_->data()
                  ->Exec("INSERT INTO sources(id,project,environment,session,"
                         "generation,path_hash,snapshot_hash,line_count,"
                         "imported_at) VALUES('src','p','e','s','g1','h','sh',"
                         "7,'2026-01-01 00:00:00')")
                  .ok());
  const std::string body =
      R"({"source":"src","sequence":1,"phase":"running","lifecycle":"open",)"
      R"("approval":"body-secret"})";
  static const struct {
    const char* name;
    // A plain function pointer works here because the lambdas capture nothing.
    void (*fail)();
    std::string logged;
  } kCases[] = {
      {"std::exception", [] { throw std::runtime_error("clock failed"); },
       std::string(kStrayException) + json::QuoteForMessage("clock failed")},
      {"anything else", [] { throw 42; },
       std::string(kStrayException) + std::string(kUnknownException)},
  };
  for (const auto& c : kCases) {
    // The clock calls fail() and never reaches its return. c is captured by reference and outlives
    // the Post below.
    store_->set_clock([&c]() -> std::chrono::system_clock::time_point {
      c.fail();
      return {};
    });
    ::testing::internal::CaptureStderr();
    Reply reply = Post("/v1/activity_report", Bearer(), body);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500u) << c.name;
    EXPECT_EQ(reply.body, "{\"error\":\"INTERNAL_ERROR\"}\n") << c.name;
    ExpectReplyHeaders(reply);
    EXPECT_EQ(written, c.logged + "\n") << c.name;
  }
  // The hub goes on: the store's lock was released on the way out.
  store_->set_clock([] { return std::chrono::system_clock::now(); });
  EXPECT_EQ(Post("/v1/health", Bearer()).status, 200u);
  EXPECT_EQ(Post("/v1/activity_report", Bearer(), body).status, 200u);
}

}  // namespace
}  // namespace vantorel::hub::api
