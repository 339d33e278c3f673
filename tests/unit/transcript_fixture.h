/*
 * Test fixture that gives each import test a fresh state directory under a temporary path with
 * links resolved, with scope p/e registered to a root directory, plus helpers that build
 * transcript record lines for that root and import them through ImportSnapshot. SetUp creates
 * root, opens the store with create and registers the scope; TearDown closes the store before
 * temp_ is destroyed. Line builds one JSON record by string concatenation and is wrapped by User
 * and Assistant; Write and Append put bytes into files under base_.
 */
#ifndef VANTOREL_TESTS_UNIT_TRANSCRIPT_FIXTURE_H_
#define VANTOREL_TESTS_UNIT_TRANSCRIPT_FIXTURE_H_

// A fresh state directory with one registered scope and a project root, and
// builders for transcript lines that belong to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/json.h"
#include "hub/import/import.h"
#include "hub/store/records.h"
#include "hub/store/store.h"
#include "temp_dir.h"

namespace vantorel::testing {

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made, so the test stops before
    // using it.
    ASSERT_FALSE(temp_.path().empty());
    // The root is stored with links resolved, as registration stores it.
    base_ = std::filesystem::canonical(temp_.path()).string();
    root_ = base_ + "/root";
    std::filesystem::create_directory(root_);
    // The state directory is created new for every test, so no rows carry over.
    auto opened = hub::store::Store::Open(base_ + "/state", true);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened).value();
    // Registers project p, environment e with root_; the fourth value "ok" fills the table's last
    // column.
    Register("p", "e", root_);
  }

  void TearDown() override {
    // store_ is null when SetUp stopped before opening the store.
    if (store_) store_->Close();
  }

  void Register(const std::string& project, const std::string& environment,
                const std::string& root) {
    ASSERT_TRUE(store_->policy()
                    ->Exec("INSERT INTO projects VALUES(?,?,?,?)",
                           {project, environment, root, "ok"})
                    .ok());
  }

  // A record line (with its line feed) of this scope's root and session "s".
  std::string Line(const std::string& type, const std::string& uuid,
                   const std::string& content_json,
                   const std::string& extra = "") const {
    // Session is always "s", cwd is root_, the timestamp is fixed and role equals type; extra is
    // inserted raw, so it must begin with a comma, as in ",\"k\":1".
    return "{\"type\":" + json::Quote(type) + ",\"uuid\":" + json::Quote(uuid) +
           ",\"sessionId\":\"s\",\"cwd\":" + json::Quote(root_) +
           ",\"timestamp\":\"2025-01-01T00:00:00Z\"" + extra +
           ",\"message\":{\"role\":" + json::Quote(type) +
           ",\"content\":" + content_json + "}}\n";
  }
  std::string User(const std::string& uuid, const std::string& text) const {
    // content_json is quoted text here, so the message content is a JSON string.
    return Line("user", uuid, json::Quote(text));
  }
  std::string Assistant(const std::string& uuid,
                        const std::string& text) const {
    return Line("assistant", uuid, json::Quote(text));
  }

  // Writes `bytes` to `name` under the base directory; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string path = base_ + "/" + name;
    // trunc replaces any earlier file; Append below adds to the end instead, for growing a
    // transcript between imports.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  std::string Append(const std::string& name, const std::string& bytes) const {
    std::string path = base_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    return path;
  }

  hub::import::Import Request(const std::string& path,
                              const std::string& generation = "g1") const {
    // Project p, environment e, session s and approval "approved", with the generation defaulting
    // to g1.
    return hub::import::Import{"p", "e", path, "s", generation, "approved"};
  }
  Result<hub::import::ImportResult> ImportFile(
      const std::string& path, const std::string& generation = "g1") {
    return hub::import::ImportSnapshot(*store_, Request(path, generation));
  }

  std::string Revision() {
    auto r = store_->Revision();
    // Gives the error message in place of the revision, so a failure shows up in the comparison.
    return r.ok() ? *r : r.message();
  }

  hub::store::Scope scope() const { return {"p", "e", "c"}; }

  TempDir temp_;  // removed after TearDown
  std::string base_;
  std::string root_;
  std::unique_ptr<hub::store::Store> store_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTS_UNIT_TRANSCRIPT_FIXTURE_H_
