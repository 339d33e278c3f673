/*
 * Checks that what is derived from the protocol's method table agrees with that table: JSON input
 * schemas built from request records, name lookup, which methods are relayed, the help text lines
 * and the README's method headings. It also checks that LineOf reads back exactly what AtLine
 * writes. Each loop walks kMethods, so a new entry is checked without any change to these tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/about.h"
#include "protocol/catalogue.h"
#include "protocol/methods.h"
#include "protocol/records.h"
#include "protocol/schema.h"

namespace vantorel::protocol {
namespace {

// Properties appear in the record's field order; only some fields are required, and intent becomes
// a string enum whose only value is "current".
TEST(InputSchemaTest, DerivedFromTheRecords) {
  EXPECT_EQ(InputSchema<Query>(),
            R"({"type":"object","properties":{"query":{"type":"string"},)"
            R"("limit":{"type":"integer"},"budget":{"type":"integer"},)"
            R"("intent":{"type":"string","enum":["current"]}},)"
            R"("required":["query"],"additionalProperties":false})");
  EXPECT_EQ(InputSchema<EvidenceRequest>(),
            R"({"type":"object","properties":{"id":{"type":"string"},)"
            R"("hash":{"type":"string"},"offset":{"type":"integer"},)"
            R"("limit":{"type":"integer"}},"required":["id","hash"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(InputSchema<Empty>(),
            R"({"type":"object","properties":{},"required":[],)"
            R"("additionalProperties":false})");
}

TEST(InputSchemaTest, EveryToolsSchemaIsJson) {
  for (const Method& method : kMethods) {
    // Methods without a tool are skipped, and any method that has a tool must be called by
    // consumers.
    if (method.tool == nullptr) continue;
    EXPECT_TRUE(json::Valid(method.tool->input_schema())) << method.name;
    EXPECT_EQ(method.caller, Caller::kConsumer)
        << method.name << ": tools are for consumer agents";
  }
}

TEST(MethodsTest, NamesAreUniqueAndOnlyConsumerMethodsAreRelayed) {
  for (const Method& method : kMethods) {
    // FindMethod returning this entry's own address shows that no earlier entry shares its name.
    EXPECT_EQ(FindMethod(method.name), &method) << method.name;
    EXPECT_EQ(Relayed(method.name), method.caller == Caller::kConsumer)
        << method.name;
    EXPECT_FALSE(method.summary.empty()) << method.name;
  }
  EXPECT_FALSE(Relayed("Recall"));
  EXPECT_FALSE(Relayed(""));
}

TEST(MethodsTest, HelpListsEveryMethodWithItsSummary) {
  const std::string help = cmd::HelpText();
  for (const Method& method : kMethods) {
    std::string line = "  " + std::string(method.name);
    // Each help line is two spaces, then the name padded with spaces to 17 columns, then the
    // summary; a 6-character name gets 11 spaces.
    line.append(17 - method.name.size(), ' ');
    line += std::string(method.summary) + "\n";
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

// The methods README.md's "API methods" section documents, in order: each
// "#### `NAME` (CLASS)" heading as "NAME (CLASS)".
std::vector<std::string> ReadmeMethods() {
  // VANTOREL_SOURCE_DIR names the source tree; if the README cannot be read, the list is empty and
  // the comparison below fails.
  std::ifstream readme(VANTOREL_SOURCE_DIR "/README.md");
  std::vector<std::string> found;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    // Every "## " heading resets inside, so only headings under "## API methods" are collected.
    if (line.starts_with("## ")) inside = line == "## API methods";
    if (!inside || !line.starts_with("#### `")) continue;
    const size_t close = line.find('`', 6);
    if (close == std::string::npos) continue;
    // Joins the name between the backticks with the rest of the line, so "#### `NAME` (consumer)"
    // becomes "NAME (consumer)".
    found.push_back(line.substr(6, close - 6) + line.substr(close + 1));
  }
  return found;
}

TEST(MethodsTest, ReadmeDocumentsEveryMethodOfTheTable) {
  std::vector<std::string> expected;
  for (const Method& method : kMethods) {
    // The class is "administrator" for administrator methods and "consumer" for every other
    // caller.
    expected.push_back(std::string(method.name) +
                       (method.caller == Caller::kAdministrator
                            ? " (administrator)"
                            : " (consumer)"));
  }
  EXPECT_EQ(ReadmeMethods(), expected)
      << "README.md's \"API methods\" must have a \"#### `NAME` (CLASS)\" "
         "section for each method of protocol::kMethods, in its order";
}

TEST(LineOfTest, ReadsBackWhatAtLineWrote) {
  EXPECT_EQ(AtLine(kOwnershipMismatch, 3),
            "SOURCE_OWNERSHIP_MISMATCH at line 3");
  // For each positive line number, LineOf must return the number AtLine wrote; any text that is
  // not the exact prefix followed only by digits gives nullopt.
  for (int64_t line : {1, 42, 1234567}) {
    EXPECT_EQ(LineOf(AtLine(kOwnershipMismatch, line), kOwnershipMismatch),
              line);
  }
  static const char* const kNotALine[] = {
      "SOURCE_OWNERSHIP_MISMATCH at line ",    // no number
      "SOURCE_OWNERSHIP_MISMATCH at line x",   // not a number
      "SOURCE_OWNERSHIP_MISMATCH at line 3 ",  // something after it
      "invalid JSON at line 3",                // another error
      "",
  };
  for (const char* error : kNotALine) {
    EXPECT_EQ(LineOf(error, kOwnershipMismatch), std::nullopt) << error;
  }
}

}  // namespace
}  // namespace vantorel::protocol
