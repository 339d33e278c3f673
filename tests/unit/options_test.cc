/*
 * Tests the command-line parser of one subcommand. ParseInvocation splits the arguments into plain
 * arguments, the subcommand's own options from kOwn and the shared flags such as token_file and
 * endpoint. OptionSummary renders the usage text. On a failed parse, the error line and then that
 * usage text are written to the diagnostics stream; -h writes only the usage text.
 */
#include "cmd/options.h"

#include <sstream>

#include "gtest/gtest.h"

namespace vantorel::cmd {
namespace {

// "project" takes a value. "json" sets the third field, which makes it a flag without a value: the
// error table expects "--json=yes" to be refused as "flag takes no value".
constexpr OptionDef kOwn[] = {
    {"project", "project name"},
    {"json", "print JSON", true},
};

TEST(ParseInvocation, OptionsFlagsAndPlainArgumentsInAnyOrder) {
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> plain;
    std::string project;  // "-" when not given
    bool json;
    std::string token_file;
  } kCases[] = {
      {{"/f", "--project", "p", "--token-file=t"}, {"/f"}, "p", false, "t"},
      {{"-project=p", "/f", "-json"}, {"/f"}, "p", true, ""},
      {{"--json", "a", "b"}, {"a", "b"}, "-", true, ""},
      // A repeated option keeps its last value.
      {{"--project", "a", "--project", "b"}, {}, "b", false, ""},
      // "-" alone is a plain argument; "--" ends the options.
      {{"-", "--", "--json", "-x"}, {"-", "--json", "-x"}, "-", false, ""},
      // An option's value may look like an option.
      {{"--project", "--json"}, {}, "--json", false, ""},
  };
  // Each case prints its argument vector as the label, so a failing expectation names the row it
  // came from.
  for (const auto& c : kCases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream diagnostics;
    Result<Invocation> parsed =
        ParseInvocation("add", "FOLDER", kOwn, c.args, diagnostics);
    ASSERT_TRUE(parsed.ok()) << label << parsed.message();
    EXPECT_EQ(parsed->args, c.plain) << label;
    // Option returns its fallback when the option is absent, which is why the table writes "-" for
    // "not given".
    EXPECT_EQ(parsed->Option("project", "-"), c.project) << label;
    EXPECT_EQ(parsed->Given("json"), c.json) << label;
    EXPECT_EQ(parsed->flags.token_file, c.token_file) << label;
    // No case sets the endpoint, so every parse must yield the default endpoint.
    EXPECT_EQ(parsed->flags.endpoint, "http://127.0.0.1:7341") << label;
    // A successful parse writes nothing to the diagnostics stream.
    EXPECT_EQ(diagnostics.str(), "") << label;
  }
}

TEST(ParseInvocation, ErrorsWriteTheLineAndTheSummary) {
  static const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"/f", "-x"}, "flag provided but not defined: -x"},
      {{"--project"}, "flag needs an argument: -project"},
      {{"--json=yes"}, "flag takes no value: -json"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  // The summary is built once with the same command, argument name and options, so each error must
  // be followed by exactly this text.
  const std::string summary = OptionSummary("add", "FOLDER", kOwn);
  for (const auto& c : kCases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream diagnostics;
    Result<Invocation> parsed =
        ParseInvocation("add", "FOLDER", kOwn, c.args, diagnostics);
    EXPECT_EQ(parsed.message(), c.error) << label;
    EXPECT_EQ(diagnostics.str(), c.error + "\n" + summary) << label;
  }
  std::ostringstream diagnostics;
  // Help is reported as a failure with its own message, but unlike the other errors, only the
  // summary reaches the diagnostics stream, with no error line before it.
  EXPECT_EQ(
      ParseInvocation("add", "FOLDER", kOwn, {"-h"}, diagnostics).message(),
      "flag: help requested");
  EXPECT_EQ(diagnostics.str(), summary);
}

// Shared flags (-backup, -input, -listen) and the own options (-json, -project) are sorted into
// one list. -backup comes straight after the usage line, and -json falls between -input and
// -listen.
TEST(OptionSummary, ListsSharedFlagsAndOwnOptionsAlphabetically) {
  const std::string summary = OptionSummary("add", "FOLDER", kOwn);
  EXPECT_TRUE(
      summary.starts_with("Usage: vantorel add FOLDER\n  -backup string\n"))
      << summary;
  EXPECT_NE(summary.find("  -input string\n    \tJSON input file or - for "
                         "stdin (default \"-\")\n  -json\n    \tprint JSON\n"
                         "  -listen string\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  -project string\n    \tproject name\n"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace vantorel::cmd
