#include "cmd/entry.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "common/cancel.h"
#include "gtest/gtest.h"

namespace vantorel::cmd {
namespace {

using std::chrono::seconds;

// Takes every pending SIGINT and SIGTERM of the process without waiting.
void DrainStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const timespec no_wait{};
  while (sigtimedwait(&stops, nullptr, &no_wait) > 0) {
  }
}

// Each test runs in its own process under ctest; the signals stay blocked in
// this process afterwards, which is what the entry relies on too.
TEST(StopSignals, SignalsFireTheCancellationOnceAndStopWithTheCatcher) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    Cancel cancel;
    {
      StopSignals stop_signals(cancel);
      ASSERT_FALSE(cancel.fired());
      ASSERT_EQ(kill(getpid(), signal_number), 0);
      EXPECT_TRUE(cancel.WaitFor(seconds(10))) << signal_number;
      // A second signal is taken as well and changes nothing.
      ASSERT_EQ(kill(getpid(), signal_number), 0);
    }
    // Destroying the catcher returned (its thread ended) and the process is
    // still here.
    EXPECT_TRUE(cancel.fired());
    // The catcher may have ended before taking the second signal (the signal
    // aimed at its thread is taken first); leave none pending for the next
    // catcher, here or in a later test of the same process.
    DrainStopSignals();
  }
}

TEST(StopSignals, EndsCleanlyWithoutASignal) {
  Cancel cancel;
  { StopSignals stop_signals(cancel); }
  EXPECT_FALSE(cancel.fired());
}

TEST(Run, EntryErrorsBeforeAnyCommandRuns) {
  static const struct {
    std::vector<std::string> args;
    std::string error;
    bool summary;  // whether the flag summary was written
  } kCases[] = {
      {{},
       "usage: vantorel init|serve|request|mcp|restore|pair|relay [flags]; "
       "see README",
       false},
      {{"serve", "extra"}, "unexpected arguments", false},
      {{"serve", "-dir=/x", "--", "extra"}, "unexpected arguments", false},
      {{"bogus"}, "unknown command", false},
      {{""}, "unknown command", false},
      {{"bogus", "-x"}, "flag provided but not defined: -x", true},
      {{"init", "-help"}, "flag: help requested", true},
      {{"init"}, "--dir is required", false},
  };
  for (const auto &c : kCases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream diagnostics;
    Status status = cmd::Run(c.args, diagnostics);
    EXPECT_EQ(status.message(), c.error) << label;
    EXPECT_EQ(diagnostics.str().find("Usage of") != std::string::npos,
              c.summary)
        << label;
  }
}

}  // namespace
}  // namespace vantorel::cmd
