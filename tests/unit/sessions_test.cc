/*
 * Tests for Sessions(store, scope), which lists the scope's source rows newest first, leaves out
 * other environments and denied sources or sessions, and refuses with SESSION_WINDOW_LIMIT once
 * more than 500 readable sources fall in scope. AddSource writes raw rows into the data database
 * so that times and environments can be chosen. Some tests use real imports and denials instead.
 */
#include "hub/query/sessions.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"
#include "transcript_fixture.h"

namespace vantorel::hub::query {
namespace {

class SessionsTest : public testing::TranscriptTest {
 protected:
  // A source row as an import would leave it, at a chosen time.
  void AddSource(const std::string& id, const std::string& session,
                 const std::string& at, const std::string& environment = "e") {
    // As the encoded output shows, the fixed values are generation g, snapshot hash sh and line
    // count 3, and at becomes imported_at.
    ASSERT_TRUE(
        store_->data()
            ->Exec("INSERT INTO sources VALUES(?,'p',?,?,'g','ph','sh',3,?)",
                   {id, environment, session, at})
            .ok());
  }
};

// An empty scope gives an empty list, not an error.
TEST_F(SessionsTest, EmptyScopeIsAnEmptyList) {
  auto list = Sessions(*store_, scope());
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_EQ(json::Encode(*list), "[]");
}

// Rows are newest first, and the tie between b and c comes out c first. d, in environment "other",
// falls outside scope. The encoded keys are sorted and include a fixed coverage text.
TEST_F(SessionsTest, NewestFirstWithExactKeys) {
  AddSource("a", "s1", "2025-01-01 00:00:00");
  AddSource("b", "s2", "2025-01-02 00:00:00");
  AddSource("c", "s3", "2025-01-02 00:00:00");
  AddSource("d", "s4", "2025-01-03 00:00:00", "other");
  auto list = Sessions(*store_, scope());
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "c");
  EXPECT_EQ((*list)[1].id, "b");
  EXPECT_EQ((*list)[2].id, "a");
  EXPECT_EQ(json::Encode((*list)[0]),
            "{\"coverage\":\"visible-text snapshot only\",\"generation\":\"g\","
            "\"id\":\"c\",\"imported_at\":\"2025-01-02 00:00:00\",\"lines\":3,"
            "\"session\":\"s3\",\"snapshot_hash\":\"sh\"}");
}

TEST_F(SessionsTest, ImportsAndRevocations) {
  auto first = ImportFile(Write("t.jsonl", User("u1", "a")));
  ASSERT_TRUE(first.ok()) << first.message();
  AddSource("old", "s-old", "2000-01-01 00:00:00");
  AddSource("gone", "s-gone", "2000-01-01 00:00:00");
  // Re-importing the grown file updates the first source row: the same id, two lines, the new
  // snapshot hash. Its fresh time, 19 characters, sorts it before the year-2000 rows.
  auto grown = ImportFile(Append("t.jsonl", User("u2", "b")));
  ASSERT_TRUE(grown.ok()) << grown.message();

  auto list = Sessions(*store_, scope());
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, first->source);
  EXPECT_EQ((*list)[0].lines, 2);
  EXPECT_EQ((*list)[0].snapshot_hash, grown->snapshot_hash);
  EXPECT_EQ((*list)[0].session, "s");
  EXPECT_EQ((*list)[0].generation, "g1");
  EXPECT_EQ((*list)[0].imported_at.size(), 19u);

  // A denied source, or a denied session, is simply absent.
  ASSERT_TRUE(
      store_->policy()
          ->Exec(
              "INSERT INTO denials(kind,id,reason) VALUES('source','gone','x'),"
              "('session',?,'x')",
              {store::Key({"p", "e", "s"})})
          .ok());
  // The source denial removes gone, and the session denial removes the imported source, leaving
  // old.
  list = Sessions(*store_, scope());
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "old");
}

TEST_F(SessionsTest, WindowCountsReadableSourcesOnly) {
  // One transaction around the 520 inserts.
  ASSERT_TRUE(store_->data()->Exec("BEGIN").ok());
  for (int i = 0; i < 500; ++i)
    AddSource("s" + std::to_string(i), "x", "2025-01-01 00:00:00");
  for (int i = 0; i < 20; ++i)
    AddSource("h" + std::to_string(i), "x", "2025-01-01 00:00:00");
  ASSERT_TRUE(store_->data()->Exec("COMMIT").ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        store_->policy()
            ->Exec("INSERT INTO denials(kind,id,reason) VALUES('source',?,'x')",
                   {"h" + std::to_string(i)})
            .ok());
  }
  auto list = Sessions(*store_, scope());
  ASSERT_TRUE(list.ok()) << list.message();
  // The 20 denied rows do not count toward the 500-source window.
  EXPECT_EQ(list->size(), 500u);

  AddSource("s500", "x", "2025-01-01 00:00:00");
  // One more readable source refuses the whole list rather than truncating it.
  EXPECT_EQ(Sessions(*store_, scope()).message(), "SESSION_WINDOW_LIMIT");
}

}  // namespace
}  // namespace vantorel::hub::query
