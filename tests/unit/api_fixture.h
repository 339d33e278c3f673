#ifndef VANTOREL_TESTS_UNIT_API_FIXTURE_H_
#define VANTOREL_TESTS_UNIT_API_FIXTURE_H_

// A freshly initialised state directory, opened as the hub opens it, with its
// administrator credential and a registered project root.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/files.h"
#include "hub/store/store.h"
#include "temp_dir.h"

namespace vantorel::hub::api {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_.path();
    ASSERT_FALSE(tmp_.empty());
    root_ = tmp_ + "/project";
    std::filesystem::create_directory(root_);
    auto store = store::Store::Open(tmp_ + "/state", true);
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
    auto token = files::ReadFile(tmp_ + "/state/admin.token");
    ASSERT_TRUE(token.ok()) << token.message();
    admin_ = *token;
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  // The body of a "project" call registering (p, e) at the test's root.
  std::string ProjectBody(const std::string& key = "project") const {
    return "{\"" + key + "\":\"p\",\"environment\":\"e\",\"root\":\"" + root_ +
           "\",\"approval\":\"ok\"}";
  }

  ::vantorel::testing::TempDir temp_;  // removed after TearDown
  std::string tmp_;
  std::string root_;
  std::string admin_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace vantorel::hub::api

#endif  // VANTOREL_TESTS_UNIT_API_FIXTURE_H_
