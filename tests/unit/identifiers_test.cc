/*
 * Tests for the store's identifier helpers. ID gives random 48-character lowercase hex strings.
 * Hash gives a fixed hex digest of raw bytes. Key hashes the JSON-array text of its parts, so
 * element boundaries change the key.
 */
#include "hub/store/identifiers.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace vantorel::hub::store {
namespace {

TEST(Identifiers, IdIsFortyEightLowercaseHex) {
  std::set<std::string> seen;
  // 64 draws; the set catches any repeated ID.
  for (int i = 0; i < 64; ++i) {
    const std::string id = ID();
    EXPECT_EQ(id.size(), 48u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Identifiers, Hash) {
  EXPECT_EQ(Hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length makes the single NUL byte get hashed instead of being taken as a
  // terminator.
  EXPECT_EQ(Hash(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Identifiers, KeyHashesTheJsonList) {
  EXPECT_EQ(Key({"abc"}),
            "02f393ea9358560882c1fe797bf99d600aa4643a68276d8e3d714d1c4f19aecc");
  static const struct {
    std::vector<std::string> parts;
    const char* text;  // the bytes that are hashed
  } kCases[] = {
      {{}, "[]"},
      {{""}, "[\"\"]"},
      {{"a", "b"}, "[\"a\",\"b\"]"},
      {{"p q", "\"x\\"}, "[\"p q\",\"\\\"x\\\\\"]"},
      {{"<a&b>"}, "[\"\\u003ca\\u0026b\\u003e\"]"},
      {{"\xff"}, "[\"\\ufffd\"]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Key(c.parts), Hash(c.text)) << c.text;
  }
  // Element boundaries are part of the key.
  EXPECT_NE(Key({"a", "b"}), Key({"ab"}));
  EXPECT_NE(Key({"a,b"}), Key({"a", "b"}));
}

}  // namespace
}  // namespace vantorel::hub::store
