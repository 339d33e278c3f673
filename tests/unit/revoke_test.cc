/*
 * Tests for Revoke(store, kind, id, reason, expected revision). The fixture imports a transcript
 * with user record u1 and assistant record a1, then keeps the source id and the message key built
 * from that source and a1. Refusals are checked case by case, along with the derived denials that
 * a message or source revocation adds and how far they reach. Repeat revocations, and claim and
 * token kinds with no target, are covered as well.
 */
#include "hub/store/revoke.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/query/evidence.h"
#include "hub/store/identifiers.h"
#include "transcript_fixture.h"

namespace vantorel::hub::store {
namespace {

class RevokeTest : public testing::TranscriptTest {
 protected:
  // After this import the revision is "1:0", the value the refusal cases treat as current.
  void SetUp() override {
    TranscriptTest::SetUp();
    file_ = User("u1", "hello") + Assistant("a1", "world");
    path_ = Write("t.jsonl", file_);
    auto r = ImportFile(path_);
    ASSERT_TRUE(r.ok()) << r.message();
    source_ = r->source;
    message_ = Key({source_, "a1"});
  }

  Status Deny(const std::string& kind, const std::string& id) {
    // Passes the current revision so that the revision check passes.
    return Revoke(*store_, kind, id, "because", Revision());
  }

  // The denials as "kind id reason" lines, in key order.
  std::string Denials() {
    // Ordering by kind and id makes the text deterministic.
    auto rows = store_->policy()->Prepare(
        "SELECT kind,id,reason FROM denials ORDER BY kind,id");
    std::string out;
    while (*rows->Step()) {
      out += rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2) + "\n";
    }
    return out;
  }

  std::string file_, path_, source_, message_;
};

// Each case trips the earliest check it meets. The revision is checked first, even with every
// other field empty, then a missing id or reason, then the kind, then whether the target exists.
// Derived kinds cannot be revoked directly, and kinds are case-sensitive. No case changes the
// revision or adds a denial.
TEST_F(RevokeTest, RefusedInOrder) {
  const struct {
    const char* name;
    std::string kind, id, reason, expected;
    std::string error;
  } kCases[] = {
      {"empty expected before anything", "bogus", "", "", "",
       "REVISION_CONFLICT"},
      {"stale expected", "claim", "c", "r", "0:0", "REVISION_CONFLICT"},
      {"current plus a space", "claim", "c", "r", "1:0 ", "REVISION_CONFLICT"},
      {"no id", "claim", "", "r", "1:0", "id and reason required"},
      {"no reason, bad kind", "bogus", "c", "", "1:0",
       "id and reason required"},
      {"derived kind session", "session", "c", "r", "1:0",
       "invalid revocation kind"},
      {"derived kind native", "native", "c", "r", "1:0",
       "invalid revocation kind"},
      {"capitalised kind", "Source", source_, "r", "1:0",
       "invalid revocation kind"},
      {"unknown source", "source", "nope", "r", "1:0", "UNAVAILABLE"},
      {"unknown message", "message", source_, "r", "1:0", "UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Revoke(*store_, c.kind, c.id, c.reason, c.expected).message(),
              c.error)
        << c.name;
  }
  EXPECT_EQ(Revision(), "1:0");
  EXPECT_EQ(Denials(), "");
}

TEST_F(RevokeTest, DerivedDenialsAndTheirReach) {
  // A message revocation also adds a native denial keyed by "p", "e", "s" and the record id a1,
  // and it raises policy to 1.
  ASSERT_TRUE(Deny("message", message_).ok());
  EXPECT_EQ(Revision(), "1:1");
  EXPECT_EQ(Denials(), "message " + message_ + " because\nnative " +
                           Key({"p", "e", "s", "a1"}) + " because\n");
  // Every generation that still holds the record is refused as a whole.
  EXPECT_EQ(ImportFile(path_).message(), "UNAVAILABLE");
  EXPECT_EQ(ImportFile(Write("g2.jsonl", file_), "g2").message(),
            "UNAVAILABLE");
  // A generation without the record imports.
  auto r = ImportFile(Write("g3.jsonl", User("u1", "hello")), "g3");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Revision(), "2:1");

  // Twice: no change to the denials, the policy revision still rises.
  const std::string before = Denials();
  // The first reason is kept and nothing is added, but policy still rises to 2.
  ASSERT_TRUE(
      Revoke(*store_, "message", message_, "other reason", Revision()).ok());
  EXPECT_EQ(Denials(), before);
  EXPECT_EQ(Revision(), "2:2");

  // A source denial adds a session denial keyed by "p", "e", "s", which refuses even new content
  // in g4. An unknown message and a message of the g3 source both give UNAVAILABLE, so they cannot
  // be told apart.
  ASSERT_TRUE(Deny("source", source_).ok());
  EXPECT_NE(Denials().find("session " + Key({"p", "e", "s"}) + " because\n"),
            std::string::npos);
  // The session denial reaches every generation, also new ones.
  EXPECT_EQ(ImportFile(Write("g4.jsonl", User("z", "new")), "g4").message(),
            "UNAVAILABLE");
  EXPECT_EQ(query::LoadMessage(*store_, scope(), r->source + "x").message(),
            "UNAVAILABLE");
  EXPECT_EQ(
      query::LoadMessage(*store_, scope(), Key({r->source, "u1"})).message(),
      "UNAVAILABLE");
}

// Claim and token denials need no existing target, and each one raises policy, from 1:0 to 1:2.
TEST_F(RevokeTest, ClaimsAndTokensNeedNoTarget) {
  ASSERT_TRUE(Deny("claim", "no-such-claim").ok());
  ASSERT_TRUE(Deny("token", "no-such-grant").ok());
  EXPECT_EQ(Denials(),
            "claim no-such-claim because\ntoken no-such-grant because\n");
  EXPECT_EQ(Revision(), "1:2");
}

}  // namespace
}  // namespace vantorel::hub::store
