/*
 * Exercises the Database wrapper over an SQLite file: each test opens a fresh file in its own
 * temporary directory, creates table t, then drives it through Exec, QueryInt, QueryText, prepared
 * statements and a VACUUM INTO copy. Exec takes a script of several statements with one flat
 * argument list and hands the arguments out in order to each statement's placeholders. The tests
 * pin the exact error texts for argument-count mismatches, constraint failures, missing tables and
 * syntax errors. Prepared statements are bound, stepped until Step yields false, and may be
 * rebound in the middle of a run.
 */
#include "hub/store/sqlite.h"

#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "hub/store/gathered_writes.h"
#include "temp_dir.h"

namespace vantorel::hub::store {
namespace {

using ::vantorel::testing::TempDir;

// Each test gets its own TempDir and a database with table t, where column a is a TEXT primary
// key, so inserting the same a twice fails.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(tmp_ / "t.sqlite");
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(*db);
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t(a TEXT PRIMARY KEY, b INTEGER)").ok());
  }
  // Declared before db_, so it is constructed first and destroyed last: the database is closed
  // before remove_all deletes its directory.
  TempDir tmp_;
  std::unique_ptr<Database> db_;
};

TEST_F(Sqlite, ScriptBindsAcrossStatements) {
  // Five arguments for three statements: the first INSERT takes "x", the second takes "y" and 2,
  // and the UPDATE takes 10 and "y"; the comment line between them holds no placeholder. So x
  // keeps 1 and y ends at 2 + 10 = 12.
  Status s = db_->Exec(
      "INSERT INTO t VALUES(?,1);\n-- note\nINSERT INTO t VALUES(?,?);\n"
      "UPDATE t SET b=b+? WHERE a=?",
      {"x", "y", 2, 10, "y"});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(*db_->QueryInt("SELECT b FROM t WHERE a=?", {"x"}), 1);
  EXPECT_EQ(*db_->QueryInt("SELECT b FROM t WHERE a=?", {"y"}), 12);
  EXPECT_EQ(*db_->QueryText("SELECT a FROM t WHERE b=?", {12}), "y");
}

TEST_F(Sqlite, Errors) {
  EXPECT_EQ(db_->Exec("INSERT INTO t VALUES(?,?)", {"x"}).message(),
            "sql: expected 2 arguments, got 1");
  // A surplus argument is reported even though every placeholder could be filled, and the count
  // check below shows neither failed call inserted a row: the argument count is settled before any
  // statement runs.
  EXPECT_EQ(db_->Exec("INSERT INTO t VALUES(?,1);", {"x", "y"}).message(),
            "sql: expected 1 arguments, got 2");
  EXPECT_EQ(*db_->QueryInt("SELECT count(*) FROM t"), 0);  // nothing ran
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES('x',1)").ok());
  EXPECT_EQ(db_->Exec("INSERT INTO t VALUES('x',2)").message(),
            "UNIQUE constraint failed: t.a");
  // A query that finds no row is an error carrying kNoRows with kind kInternal, not an empty
  // value.
  EXPECT_EQ(db_->QueryInt("SELECT b FROM t WHERE a='none'").message(), kNoRows);
  EXPECT_EQ(db_->QueryInt("SELECT b FROM t WHERE a='none'").status().kind(),
            StatusKind::kInternal);
  EXPECT_EQ(db_->QueryText("SELECT a FROM nope").message(),
            "no such table: nope");
  EXPECT_EQ(db_->Exec("SELEC 1").message(), "near \"SELEC\": syntax error");
}

TEST_F(Sqlite, StatementReuse) {
  auto insert = db_->Prepare("INSERT INTO t VALUES(?,?)");
  ASSERT_TRUE(insert.ok()) << insert.message();
  for (int i = 0; i < 3; ++i) {
    // Binds keys "a", "b", "c" with b = 0, 1, 2; Step yields false each time because an INSERT
    // produces no row.
    ASSERT_TRUE(insert->Bind({std::string(1, 'a' + i), i}).ok());
    auto done = insert->Step();
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_FALSE(*done);
  }
  // With b >= 1 the row with b = 0 is left out, so the loop below concatenates "b1" then "c2".
  auto read = db_->Prepare("SELECT a, b FROM t WHERE b>=? ORDER BY b");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->Bind({1}).ok());
  std::string seen;
  while (*read->Step()) seen += read->Text(0) + std::to_string(read->Int64(1));
  EXPECT_EQ(seen, "b1c2");
  // Rebinding abandons the rest of an unfinished run.
  ASSERT_TRUE(read->Bind({0}).ok());
  ASSERT_TRUE(*read->Step());
  EXPECT_EQ(read->TextView(0), "a");
  ASSERT_TRUE(read->Bind({2}).ok());
  ASSERT_TRUE(*read->Step());
  EXPECT_EQ(read->Text(0), "c");

  // Two Cached calls with the same SQL text give results that compare equal.
  auto cached = db_->Cached("SELECT count(*) FROM t");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*db_->Cached("SELECT count(*) FROM t"), *cached);
}

TEST_F(Sqlite, TextKeepsBytes) {
  // Four bytes including a zero byte: the value must come back with its full length, not cut at
  // the zero.
  const std::string odd("a\0b\xff", 4);
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES(?,NULL)", {odd}).ok());
  auto read = db_->Prepare("SELECT a, b FROM t");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(*read->Step());
  EXPECT_EQ(read->Text(0), odd);
  EXPECT_TRUE(read->IsNull(1));
  // A NULL column reads as empty text, so IsNull is the only way to tell it from a stored empty
  // string.
  EXPECT_EQ(read->Text(1), "");
}

// A copy made through the gathering layer is the database it copies: rows of
// every size (a page, many pages, overflow chains), into a file whose name
// needs escaping; and the copy is refused onto an existing file, as without
// the layer.
TEST_F(Sqlite, CopyThroughGatheredWrites) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE big(n INTEGER, body TEXT)").ok());
  ASSERT_TRUE(db_->Exec("BEGIN").ok());
  // 3000 rows in one transaction, body lengths (i * 7919) % 20000 spread between 0 and 19999
  // bytes; for example i = 1 gives 7919 and i = 3 gives 23757 - 20000 = 3757.
  for (int i = 0; i < 3000; ++i) {
    const std::string body(static_cast<size_t>((i * 7919) % 20000),
                           'a' + i % 26);
    ASSERT_TRUE(db_->Exec("INSERT INTO big VALUES(?,?)", {i, body}).ok());
  }
  ASSERT_TRUE(db_->Exec("COMMIT").ok());
  // Space, percent sign, question mark and hash in the directory name check that the name produced
  // by GatheredWritesName still reaches this exact path.
  const std::string dir = tmp_ / "a dir %41?x#y";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string copy = dir + "/copy.sqlite";
  Status copied = db_->Exec("VACUUM INTO ?", {GatheredWritesName(copy)});
  ASSERT_TRUE(copied.ok()) << copied.message();

  auto other = Database::Open(copy);
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_EQ(*(*other)->QueryText("PRAGMA integrity_check"), "ok");
  // Sums the row count, n, total body length and the code of each body's last character, so a
  // lost, shortened or altered row changes the result.
  const char* digest =
      "SELECT count(*) || ':' || sum(n) || ':' || sum(length(body)) || ':' || "
      "sum(unicode(substr(body,-1))) FROM big";
  EXPECT_EQ(*(*other)->QueryText(digest), *db_->QueryText(digest));
  (*other)->Close();

  // The copy now exists, so a second VACUUM INTO onto the same name must fail.
  EXPECT_FALSE(db_->Exec("VACUUM INTO ?", {GatheredWritesName(copy)}).ok());
}

}  // namespace
}  // namespace vantorel::hub::store
