/*
 * Tests the command-line flag parser. FlagSummary renders the usage text of a named flag set.
 * ParseFlags fills a Flags value and returns the arguments left after the flags. On an error it
 * writes the error line and then the summary to the given stream; on a help request it writes only
 * the summary. The expected texts are compared verbatim.
 */
#include "cmd/flags.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantorel::cmd {
namespace {

// Flags are sorted by name, each with its type and a tab-indented description. A default appears
// only when it is non-empty, so -backup, -cloud, -dir and -token-file show none.
constexpr char kServeSummary[] =
    "Usage of serve:\n"
    "  -backup string\n"
    "    \tbackup directory for offline restore\n"
    "  -cloud string\n"
    "    \tHTTPS Web app origin for pairing\n"
    "  -dir string\n"
    "    \tprivate state directory (required for init/serve/restore)\n"
    "  -endpoint string\n"
    "    \thub endpoint (default \"http://127.0.0.1:7341\")\n"
    "  -input string\n"
    "    \tJSON input file or - for stdin (default \"-\")\n"
    "  -listen string\n"
    "    \tloopback listener (default \"127.0.0.1:7341\")\n"
    "  -method string\n"
    "    \tAPI method for request (default \"health\")\n"
    "  -token-file string\n"
    "    \t0600 credential file\n";

TEST(FlagSummary, ListsFlagsAlphabeticallyWithNonEmptyDefaults) {
  EXPECT_EQ(FlagSummary("serve"), kServeSummary);
  // The flag set is named after whatever the first argument was.
  EXPECT_EQ(FlagSummary("bogus").substr(0, 17), "Usage of bogus:\n ");
  // An empty name leaves the name out, as a nameless flag set does.
  EXPECT_EQ(FlagSummary("").substr(0, 9), "Usage:\n  ");
}

TEST(ParseFlags, AcceptedForms) {
  static const struct {
    std::vector<std::string> args;
    std::string dir;     // expected value of -dir
    std::string listen;  // expected value of -listen
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "", "127.0.0.1:7341", {}},
      {{"-dir=/a"}, "/a", "127.0.0.1:7341", {}},
      {{"--dir=/a"}, "/a", "127.0.0.1:7341", {}},
      {{"-dir", "/a"}, "/a", "127.0.0.1:7341", {}},
      {{"--dir", "/a", "-listen", "127.0.0.1:9"}, "/a", "127.0.0.1:9", {}},
      // An empty value after "=" is a value.
      {{"-dir="}, "", "127.0.0.1:7341", {}},
      // Only the first "=" splits; the value keeps the rest.
      {{"-dir=a=b"}, "a=b", "127.0.0.1:7341", {}},
      // The next argument is the value even when it looks like a flag.
      {{"-dir", "-listen"}, "-listen", "127.0.0.1:7341", {}},
      {{"-dir", "--"}, "--", "127.0.0.1:7341", {}},
      // The last occurrence wins.
      {{"-dir=/a", "-dir=/b"}, "/b", "127.0.0.1:7341", {}},
      // "--" ends the flags and is consumed.
      {{"-dir=/a", "--", "-listen=x"}, "/a", "127.0.0.1:7341", {"-listen=x"}},
      {{"--"}, "", "127.0.0.1:7341", {}},
      // Parsing stops at the first non-flag, "-" alone included.
      {{"extra", "-dir=/a"}, "", "127.0.0.1:7341", {"extra", "-dir=/a"}},
      {{"-dir=/a", "-", "-listen=x"},
       "/a",
       "127.0.0.1:7341",
       {"-", "-listen=x"}},
      {{"-dir=/a", ""}, "/a", "127.0.0.1:7341", {""}},
  };
  for (const auto& c : kCases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream diagnostics;
    Result<ParsedFlags> parsed = ParseFlags("serve", c.args, diagnostics);
    ASSERT_TRUE(parsed.ok()) << label << ": " << parsed.message();
    EXPECT_EQ(parsed->flags.dir, c.dir) << label;
    EXPECT_EQ(parsed->flags.listen, c.listen) << label;
    EXPECT_EQ(parsed->rest, c.rest) << label;
    EXPECT_EQ(diagnostics.str(), "") << label;
  }
}

// A distinct value per flag makes the concatenation show that each name reaches its own field and
// none is swapped.
TEST(ParseFlags, EveryFlagIsSetByItsName) {
  std::ostringstream diagnostics;
  Result<ParsedFlags> parsed =
      ParseFlags("x",
                 {"-dir=1", "-endpoint=2", "-listen=3", "-token-file=4",
                  "-method=5", "-input=6", "-backup=7", "-cloud=8"},
                 diagnostics);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  const Flags& f = parsed->flags;
  EXPECT_EQ(f.dir + f.endpoint + f.listen + f.token_file + f.method + f.input +
                f.backup + f.cloud,
            "12345678");
}

// Rejected are unknown or wrongly cased names, a value missing at the end, and names that are
// empty or start with three dashes. Messages show one leading dash whatever was typed. The message
// is also the first diagnostic line, followed by the summary.
TEST(ParseFlags, ErrorsWriteTheLineAndTheSummary) {
  static const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Dir=/a"}, "flag provided but not defined: -Dir"},
      {{"-dir=/a", "-x", "tail"}, "flag provided but not defined: -x"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-dir=/a", "--listen"}, "flag needs an argument: -listen"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : kCases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream diagnostics;
    Result<ParsedFlags> parsed = ParseFlags("serve", c.args, diagnostics);
    ASSERT_FALSE(parsed.ok()) << label;
    EXPECT_EQ(parsed.message(), c.error) << label;
    EXPECT_EQ(diagnostics.str(), c.error + "\n" + kServeSummary) << label;
  }
}

// Every help spelling, even with a value, ends parsing before the unknown -x. The summary is the
// only output, and the result carries the fixed help message.
TEST(ParseFlags, HelpWritesOnlyTheSummary) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    std::ostringstream diagnostics;
    Result<ParsedFlags> parsed =
        ParseFlags("serve", {"-dir=/a", arg, "-x"}, diagnostics);
    ASSERT_FALSE(parsed.ok()) << arg;
    EXPECT_EQ(parsed.message(), "flag: help requested") << arg;
    EXPECT_EQ(diagnostics.str(), kServeSummary) << arg;
  }
}

}  // namespace
}  // namespace vantorel::cmd
