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

namespace vantorel::hub::api {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantorel-api-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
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
    std::filesystem::remove_all(tmp_);
  }

  // The body of a "project" call registering (p, e) at the test's root.
  std::string ProjectBody(const std::string& key = "project") const {
    return "{\"" + key + "\":\"p\",\"environment\":\"e\",\"root\":\"" + root_ +
           "\",\"approval\":\"ok\"}";
  }

  std::string tmp_;
  std::string root_;
  std::string admin_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace vantorel::hub::api

#endif  // VANTOREL_TESTS_UNIT_API_FIXTURE_H_
