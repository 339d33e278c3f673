/*
 * Tests the hub store's policy rules: registering a project and environment pair under a resolved
 * root, issuing consumer tokens for a registered pair, and authenticating those tokens. Each test
 * opens a fresh store in a temporary directory and calls Register, IssueToken and Authenticate. It
 * then reads the policy database directly to check the stored rows and the revision string. In
 * these tests the number after the colon rises by one for each accepted Register or IssueToken,
 * and every refused call leaves both the rows and the revision unchanged. A last test decodes JSON
 * request bodies into the Grant and Project records.
 */
#include "hub/store/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/json.h"
#include "gtest/gtest.h"
#include "hub/store/identifiers.h"
#include "temp_dir.h"

namespace vantorel::hub::store {
namespace {

using ::vantorel::testing::ScopedCwd;
using ::vantorel::testing::TempDir;

// Register's refusal when the project, environment or approval is empty or only whitespace; the
// cases below show that tab, newline and no-break space all count as blank.
constexpr char kRequired[] = "project, environment and approval are required";
// IssueToken's refusal for an empty consumer or approval; it is checked before the scope lookup,
// so an unregistered project with an empty consumer gets this message rather than "unknown scope".
constexpr char kGrantRequired[] = "consumer and export approval required";

class Policy : public ::testing::Test {
 protected:
  // The umask clears group and other permission bits on everything the store creates. Store::Open
  // with create=true makes a new state directory, and root_ is a real directory that the tests
  // pass to Register as a valid root.
  void SetUp() override {
    ::umask(077);
    auto opened = Store::Open(tmp_ / "state", /*create=*/true);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(*opened);
    root_ = tmp_ / "root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  }

  std::string Revision() { return *store_->Revision(); }
  int64_t Count(const char* table) {
    return *store_->policy()->QueryInt(std::string("SELECT count(*) FROM ") +
                                       table);
  }
  // Returns the query's error message in place of a root, so a missing row shows its reason in the
  // failed comparison.
  std::string StoredRoot(const std::string& project) {
    auto root = store_->policy()->QueryText(
        "SELECT root FROM projects WHERE project=?", {project});
    return root.ok() ? *root : root.message();
  }

  TempDir tmp_;
  std::string root_;
  std::unique_ptr<Store> store_;
};

// Register stores the canonical absolute path: a trailing "./", a symlink and a path relative to
// the working directory all resolve to root_, and each accepted call adds one to the revision.
TEST_F(Policy, RegisterStoresResolvedAbsoluteRoot) {
  ASSERT_EQ(::symlink("root", (tmp_ / "link").c_str()), 0);
  ASSERT_TRUE(Register(*store_, "p", "e", root_ + "/./", "ok").ok());
  EXPECT_EQ(StoredRoot("p"), root_);
  EXPECT_EQ(Revision(), "0:1");

  ASSERT_TRUE(Register(*store_, "linked", "e", tmp_ / "link", "ok").ok());
  EXPECT_EQ(StoredRoot("linked"), root_);

  // Relative roots resolve from the process working directory, so it is moved to tmp_ for the rest
  // of the test.
  ScopedCwd cwd(tmp_.path());
  ASSERT_TRUE(cwd.ok());
  ASSERT_TRUE(Register(*store_, "relative", "e", "link/../root", "ok").ok());
  EXPECT_EQ(StoredRoot("relative"), root_);
  EXPECT_EQ(Revision(), "0:3");
}

// A missing root is reported with the lstat error text, and a symlink to a file is refused just
// like the file itself, so the type check applies to the link's target.
TEST_F(Policy, RegisterRefusals) {
  ::close(::open((tmp_ / "file").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::symlink("file", (tmp_ / "filelink").c_str()), 0);
  const std::string missing = tmp_ / "missing";
  const struct {
    const char* name;
    std::string project, environment, root, approval;
    std::string want;
  } kCases[] = {
      {"empty project", "", "e", root_, "ok", kRequired},
      {"blank environment", "p", " \t\n", root_, "ok", kRequired},
      {"blank approval (no-break space)", "p", "e", root_, "\u00a0 ",
       kRequired},
      {"missing root", "p", "e", missing, "ok",
       "lstat " + missing + ": no such file or directory"},
      {"file root", "p", "e", tmp_ / "file", "ok", "root must be a directory"},
      {"link to a file", "p", "e", tmp_ / "filelink", "ok",
       "root must be a directory"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Register(*store_, c.project, c.environment, c.root, c.approval)
                  .message(),
              c.want)
        << c.name;
  }
  EXPECT_EQ(Count("projects"), 0);
  EXPECT_EQ(Revision(), "0:0");
}

// The database's UNIQUE constraint on (project, environment) is returned as the message, and the
// first row's root and approval are kept.
TEST_F(Policy, RegisterTwiceKeepsTheFirst) {
  ASSERT_TRUE(Register(*store_, "p", "e", root_, "first").ok());
  EXPECT_EQ(Register(*store_, "p", "e", tmp_.path(), "second").message(),
            "UNIQUE constraint failed: projects.project, projects.environment");
  EXPECT_EQ(Revision(), "0:1");
  EXPECT_EQ(StoredRoot("p"), root_);
  EXPECT_EQ(*store_->policy()->QueryText("SELECT approval FROM projects"),
            "first");
  // Another environment of the same project is a new pair.
  EXPECT_TRUE(Register(*store_, "p", "e2", root_, "ok").ok());
}

// Names are stored and matched byte for byte, with no trimming and no case folding: "p" and "E" do
// not find the scope registered as " p " / "e".
TEST_F(Policy, NamesAreExact) {
  ASSERT_TRUE(Register(*store_, " p ", "e", root_, "ok").ok());
  EXPECT_EQ(*store_->policy()->QueryText("SELECT project FROM projects"),
            " p ");
  EXPECT_EQ(IssueToken(*store_, "p", "e", "agent", "ok").message(),
            "unknown scope");
  EXPECT_EQ(IssueToken(*store_, " p ", "E", "agent", "ok").message(),
            "unknown scope");
  EXPECT_TRUE(IssueToken(*store_, " p ", "e", "agent", "ok").ok());
}

TEST_F(Policy, IssueTokenRefusals) {
  ASSERT_TRUE(Register(*store_, "p", "e", root_, "ok").ok());
  static const struct {
    const char *project, *consumer, *approval, *want;
  } kCases[] = {
      {"p", "", "ok", kGrantRequired},
      {"p", "agent", "", kGrantRequired},
      {"unregistered", "", "ok", kGrantRequired},  // checked before lookup
      {"unregistered", "agent", "ok", "unknown scope"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(
        IssueToken(*store_, c.project, "e", c.consumer, c.approval).message(),
        c.want)
        << c.project << "/" << c.consumer << "/" << c.approval;
  }
  EXPECT_EQ(Count("grants"), 0);
  EXPECT_EQ(Revision(), "0:1");
}

// A consumer of a single space is accepted, unlike a blank project or environment. The token is 48
// lowercase hex characters, its id is Hash(token), and the JSON form carries only these two
// fields.
TEST_F(Policy, TokenStandsForItsGrant) {
  ASSERT_TRUE(Register(*store_, "p", "e", root_, "ok").ok());
  auto grant = IssueToken(*store_, "p", "e", " ", "export ok");
  ASSERT_TRUE(grant.ok()) << grant.message();
  const std::string token = grant->token;
  const std::string id = grant->id;
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, Hash(token));
  EXPECT_EQ(json::Encode(*grant),
            "{\"id\":\"" + id + "\",\"token\":\"" + token + "\"}");
  EXPECT_EQ(Revision(), "0:2");

  // Only the digest is kept.
  EXPECT_EQ(*store_->policy()->QueryInt(
                "SELECT count(*) FROM grants WHERE id=? AND consumer=' ' AND "
                "approval='export ok'",
                {id}),
            1);
  // Every ?1 binds the one argument, so this single query checks the plain token against all five
  // columns.
  EXPECT_EQ(*store_->policy()->QueryInt(
                "SELECT count(*) FROM grants WHERE id=?1 OR project=?1 OR "
                "environment=?1 OR consumer=?1 OR approval=?1",
                {token}),
            0);

  auto scope = Authenticate(*store_, token);
  ASSERT_TRUE(scope.ok()) << scope.message();
  EXPECT_EQ(scope->project, "p");
  EXPECT_EQ(scope->environment, "e");
  EXPECT_EQ(scope->consumer, " ");
}

// A grant whose id is listed in denials yields UNAVAILABLE. Every other failure yields
// UNAUTHORIZED, including the administrator token read from state/admin.token and the grant id
// passed in place of the token.
TEST_F(Policy, AuthenticateRefusals) {
  ASSERT_TRUE(Register(*store_, "p", "e", root_, "ok").ok());
  auto revoked = IssueToken(*store_, "p", "e", "agent", "ok");
  auto kept = IssueToken(*store_, "p", "e", "agent", "ok");
  ASSERT_TRUE(revoked.ok() && kept.ok());
  // Two grants with identical fields still get different tokens.
  EXPECT_NE(revoked->token, kept->token);
  ASSERT_TRUE(store_->policy()
                  ->Exec("INSERT INTO denials(kind,id,reason) VALUES(?,?,'r')",
                         {kDenyToken, revoked->id})
                  .ok());

  auto admin = files::ReadFile(tmp_ / "state/admin.token");
  ASSERT_TRUE(admin.ok());
  const struct {
    const char* name;
    std::string token;
    const char* want;
  } kCases[] = {
      {"revoked", revoked->token, "UNAVAILABLE"},
      {"unknown", std::string(48, 'a'), "UNAUTHORIZED"},
      {"empty", "", "UNAUTHORIZED"},
      {"administrator", *admin, "UNAUTHORIZED"},
      {"grant id instead of token", kept->id, "UNAUTHORIZED"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Authenticate(*store_, c.token).message(), c.want) << c.name;
  }
  EXPECT_TRUE(Authenticate(*store_, kept->token).ok());

  // A grant that cannot be read is not a grant.
  ASSERT_TRUE(store_->policy()->Exec("DROP TABLE grants").ok());
  // With the grants table gone, the read fails and is reported as UNAUTHORIZED, not as a database
  // error.
  EXPECT_EQ(Authenticate(*store_, kept->token).message(), "UNAUTHORIZED");
}

TEST(PolicyRecords, DecodeRequestBodies) {
  protocol::Grant grant;
  Status s = json::Decode(
      R"({"project":"p","environment":"e","consumer":"c","approval":"a"})",
      grant);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(grant.project, "p");
  EXPECT_EQ(grant.environment, "e");
  EXPECT_EQ(grant.consumer, "c");
  EXPECT_EQ(grant.approval, "a");
  // Decode rejects a field the record does not have and names it in the message.
  EXPECT_EQ(json::Decode(R"({"scope":{}})", grant).message(),
            "json: unknown field \"scope\"");

  Project project;
  s = json::Decode(
      R"({"project":"p","environment":"e","root":"/r","approval":"a"})",
      project);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(project.root, "/r");
}

}  // namespace
}  // namespace vantorel::hub::store
