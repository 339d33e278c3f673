/*
 * Tests that each overview listing (sources, grants, projects) stops at its window size and
 * reports a gap marker when entries are left out. The fixture adds sources to the data database
 * and grants to the policy database with fixed column values. Only the id column varies, so counts
 * and ordering are all that change between rows.
 */
#include "hub/overview/overview.h"

#include <gtest/gtest.h>

#include <string>

#include "transcript_fixture.h"

namespace vantorel::hub::overview {
namespace {

class OverviewTest : public testing::TranscriptTest {
 protected:
  // Inserts source "src<n>" under project "p" and "e", with "s<n>" in its fourth column and fixed
  // values elsewhere.
  void AddSource(int n) {
    ASSERT_TRUE(store_->data()
                    ->Exec("INSERT INTO sources VALUES(?,'p','e',?,'g','ph',"
                           "'sh',3,'2025-01-01 00:00:00')",
                           {"src" + std::to_string(n), "s" + std::to_string(n)})
                    .ok());
  }
  // Inserts grant "grant<n>" for "p" and "e" into the policy database.
  void AddGrant(int n) {
    ASSERT_TRUE(store_->policy()
                    ->Exec("INSERT INTO grants VALUES(?,'p','e','agent','ok')",
                           {"grant" + std::to_string(n)})
                    .ok());
  }
};

// Each listing stops at its window, newest first, and says so; one entry
// fewer than the window is listed whole without a gap.
TEST_F(OverviewTest, ListingsStopAtTheirWindowWithAGap) {
  // Exactly kSourceWindow sources fit: all are listed and no gap is reported.
  for (int n = 0; n < static_cast<int>(kSourceWindow); ++n) AddSource(n);
  auto whole = ListSources(*store_, {"p", "e"});
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole->sources.size(), kSourceWindow);
  EXPECT_TRUE(whole->gaps.empty());
  // One source beyond the window: the listing keeps its size but now names kGapSourceWindow.
  AddSource(static_cast<int>(kSourceWindow));
  auto cut = ListSources(*store_, {"p", "e"});
  ASSERT_TRUE(cut.ok()) << cut.message();
  EXPECT_EQ(cut->sources.size(), kSourceWindow);
  EXPECT_EQ(cut->gaps, std::vector<std::string>{kGapSourceWindow});

  // The `<=` adds kGrantWindow + 1 grants, grant0 through grant<kGrantWindow>, one more than the
  // window.
  for (int n = 0; n <= static_cast<int>(kGrantWindow); ++n) AddGrant(n);
  auto grants = ListGrants(*store_, {});
  ASSERT_TRUE(grants.ok()) << grants.message();
  ASSERT_EQ(grants->grants.size(), kGrantWindow);
  // Newest first: the last grant inserted heads the listing.
  EXPECT_EQ(grants->grants.front().id, "grant" + std::to_string(kGrantWindow));
  EXPECT_EQ(grants->gaps, std::vector<std::string>{kGapGrantWindow});

  // This loop registers exactly kProjectWindow projects. The gap expected below means the overview
  // counts more projects than the loop adds.
  for (int n = 0; n < static_cast<int>(kProjectWindow); ++n) {
    Register("q" + std::to_string(n), "e", root_);
  }
  auto view = Overview(*store_);
  ASSERT_TRUE(view.ok()) << view.message();
  ASSERT_EQ(view->projects.size(), kProjectWindow);
  // The last project registered, q<kProjectWindow-1>, comes first.
  EXPECT_EQ(view->projects.front().project,
            "q" + std::to_string(kProjectWindow - 1));
  EXPECT_EQ(view->gaps, std::vector<std::string>{kGapProjectWindow});
  EXPECT_EQ(view->recall_index.state, kIndexOff);  // none attached here
}

}  // namespace
}  // namespace vantorel::hub::overview
