/*
 * Checks the JSON layer end to end. Each record lists its members in a static Fields template that
 * calls a visitor with a key and a member, and Encode, EncodeIndent, Decode, Unmarshal and
 * UnmarshalEach walk that list to write the record or fill it. The tests pin the exact output
 * bytes of quoting and encoding, and the exact error texts of the request-body reader (Decode) and
 * of the whole-text reader (Unmarshal). They also cover case-folded key matching, null handling,
 * Raw members that keep their source text, strict versus lenient treatment of unknown keys, and
 * the nesting limit. Compact, AppendEncoded and Valid are checked on their own.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::json {
namespace {

// Record of two texts, pulled into Grant through Embed so that its keys sit at Grant's own level
// instead of forming a nested object.
struct Scope {
  std::string project;
  std::string environment;
  // Self is a template parameter, so one field list serves a const record when encoding (the const
  // Grant g below) and a mutable one when decoding (Grant back).
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
  }
};

// Small nested record, used for Sample::ref, for the elements of Sample::refs and as the element
// type of UnmarshalEach; a null element leaves it at its defaults, empty id and start 0.
struct Ref {
  std::string id;
  int64_t start = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("start", self.start);
  }
};

// Exercises every member kind the layer supports.
struct Sample {
  std::string session;
  int64_t limit = 0;
  // A plain int, so decoding checks the 32-bit range: 2147483648 is refused with "type int32" in
  // the error table, while limit reports int64.
  int small = 0;
  bool flag = false;
  std::vector<std::string> tags;
  // Optional list: it encodes as null while absent and as [] once emplaced with nothing in it.
  std::optional<std::vector<Ref>> refs;
  std::map<std::string, std::string> labels;
  // Raw keeps JSON text as it is: Encode writes the text unquoted, and Decode stores the value's
  // exact source bytes, spacing included; with no text it encodes as null.
  Raw content;
  // An absent optional encodes as null, while an engaged one holding an empty text encodes as "".
  std::optional<std::string> note;
  std::optional<Ref> ref;
  // The visit order fixes the key order of the encoded object, which every expected encoding below
  // follows.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("session", self.session);
    v("limit", self.limit);
    v("small", self.small);
    v("flag", self.flag);
    v("tags", self.tags);
    v("refs", self.refs);
    v("labels", self.labels);
    v("content", self.content);
    v("note", self.note);
    v("ref", self.ref);
  }
};

// Every member is passed with kOmitEmpty, so Encode drops it when empty: an empty text, 0, false,
// an empty list or map, an optional list that is absent or present but empty, and a Raw without
// text.
struct Omitting {
  std::string text;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> maybe_list;
  std::map<std::string, int64_t> map;
  // Raw{"0"} is not empty, so it is kept, and the expected "raw":0 shows its text is written
  // without quotes.
  Raw raw;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("text", self.text, kOmitEmpty);
    v("count", self.count, kOmitEmpty);
    v("flag", self.flag, kOmitEmpty);
    v("list", self.list, kOmitEmpty);
    v("maybe_list", self.maybe_list, kOmitEmpty);
    v("map", self.map, kOmitEmpty);
    v("raw", self.raw, kOmitEmpty);
  }
};

struct Grant {
  Scope scope;
  std::string approval;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // Embed is visited first, so project and environment come before approval in the one flat
    // object.
    v.Embed(self.scope);
    v("approval", self.approval);
  }
};

struct Message {
  std::string role;
  Raw content;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("role", self.role);
    v("content", self.content);
  }
};

// Nested record whose JSON key isMeta differs from the member name meta: the decoder matches the
// key string given to v, not the member name.
struct Line {
  std::string type;
  bool meta = false;
  Message message;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("type", self.type);
    v("isMeta", self.meta);
    v("message", self.message);
  }
};

// The keys differ only in case. KeyMatching shows that an exact match goes to its own member, and
// that NAME, which matches neither key exactly, lands in lower, the member of name.
struct Twin {
  std::string lower;
  std::string upper;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.lower);
    v("Name", self.upper);
  }
};

// Record with no members: only {} or null decode into it, and any key at all is unknown.
struct Empty {
  template <class Self, class V>
  static void Fields(Self&, V&) {}
};

TEST(JsonQuote, EscapingTable) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"delete is plain", "\x7f", "\"\x7f\""},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash is plain", "a/b", R"("a/b")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
       R"("\u2028\u2029")"},
      {"e acute", "\xc3\xa9", "\"\xc3\xa9\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"literal U+FFFD", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  // Each row's name goes into the failure message so a mismatch names its case.
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// How error messages show a name the caller gave.
TEST(JsonQuote, ForMessages) {
  static const struct {
    std::string in;
    const char* out;
  } kCases[] = {
      {"recall", R"("recall")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac",
       "\"caf\xc3\xa9 \xe2\x82\xac\""},              // printable
      {"\xff\xc3", R"("\xff\xc3")"},                 // invalid UTF-8
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (Cf)
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (So)
  };
  // These rows have no name, so the expected text labels a failure.
  for (const auto& c : kCases) EXPECT_EQ(QuoteForMessage(c.in), c.out) << c.out;
}

TEST(JsonEncode, ListOfTexts) {
  EXPECT_EQ(Encode(std::vector<std::string>{"abc"}), R"(["abc"])");
  EXPECT_EQ(Encode(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  // Lists encode with no spaces, and an empty vector gives [].
  EXPECT_EQ(Encode(std::vector<std::string>{}), "[]");
}

TEST(JsonEncode, RecordMembersInDeclaredOrder) {
  Sample s;
  // A default Sample shows each member's zero form: "" for texts, 0, false, [] and {} for list and
  // map, and null for absent optionals and the text-less Raw.
  EXPECT_EQ(
      Encode(s),
      R"({"session":"","limit":0,"small":0,"flag":false,"tags":[],)"
      R"("refs":null,"labels":{},"content":null,"note":null,"ref":null})");
  s.session = "a<b";
  // Written as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit int64
  // before negation; the lowest int64 must still encode digit for digit.
  s.limit = -9223372036854775807 - 1;
  s.small = 7;
  s.flag = true;
  s.tags = {"x", "y"};
  s.refs.emplace();
  // The labels are given out of order; std::map keeps them sorted, so the output lists a before b.
  s.labels = {{"b", "2"}, {"a", "1"}};
  // The Raw text keeps its inner spaces in the output, while everything else is compact.
  s.content.text = R"({ "kept" : [1, 2] })";
  s.note = "";
  s.ref = Ref{"m", 3};
  EXPECT_EQ(
      Encode(s),
      R"({"session":"a\u003cb","limit":-9223372036854775808,"small":7,)"
      R"("flag":true,"tags":["x","y"],"refs":[],"labels":{"a":"1","b":"2"},)"
      R"("content":{ "kept" : [1, 2] },"note":"","ref":{"id":"m","start":3}})");
}

TEST(JsonEncode, OmitEmpty) {
  Omitting o;
  EXPECT_EQ(Encode(o), "{}");
  o.maybe_list.emplace();  // present but empty still counts as empty
  EXPECT_EQ(Encode(o), "{}");
  // Every member is now non-empty, so each key appears; the 0 inside the map is kept because
  // kOmitEmpty applies to the map member, not to its entries.
  o = Omitting{"t",        1,       true, {"l"}, std::vector<std::string>{"m"},
               {{"k", 0}}, Raw{"0"}};
  EXPECT_EQ(Encode(o), R"({"text":"t","count":1,"flag":true,"list":["l"],)"
                       R"("maybe_list":["m"],"map":{"k":0},"raw":0})");
}

TEST(JsonEncode, MapKeysInByteOrder) {
  // std::string compares as unsigned bytes, so the order is: the empty key first, B before a
  // (uppercase sorts lower), ab after a, and the two-byte key last because its lead byte is above
  // every ASCII byte.
  const std::map<std::string, int64_t> m = {
      {"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}, {"", 6}};
  EXPECT_EQ(Encode(m),
            "{\"\":6,\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonEncode, EmbeddedRecordMembersInline) {
  const Grant g{{"p", "e"}, "ok"};
  EXPECT_EQ(Encode(g), R"({"project":"p","environment":"e","approval":"ok"})");
  Grant back;
  // Decoding the flat object must fill the embedded Scope again; re-encoding shows every key came
  // back.
  ASSERT_TRUE(Decode(Encode(g), back).ok());
  EXPECT_EQ(Encode(back), Encode(g));
}

TEST(JsonEncode, Indented) {
  Sample s;
  s.tags = {"x", "y"};
  // The inner string holds commas, a colon and braces, so re-indenting Raw must skip over string
  // contents instead of reacting to those characters.
  s.content.text = R"({"a":[],"b":{"c":"d, e: {f}"}})";
  s.ref = Ref{"m", 3};
  // EncodeIndent indents two spaces per level and puts one space after each colon. It also
  // re-indents the Raw content as nested JSON and keeps empty arrays and objects, such as labels,
  // on one line as [] and {}.
  EXPECT_EQ(EncodeIndent(s),
            "{\n"
            "  \"session\": \"\",\n"
            "  \"limit\": 0,\n"
            "  \"small\": 0,\n"
            "  \"flag\": false,\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"refs\": null,\n"
            "  \"labels\": {},\n"
            "  \"content\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {\n"
            "      \"c\": \"d, e: {f}\"\n"
            "    }\n"
            "  },\n"
            "  \"note\": null,\n"
            "  \"ref\": {\n"
            "    \"id\": \"m\",\n"
            "    \"start\": 3\n"
            "  }\n"
            "}");
  // A record or list with nothing in it stays on one line.
  EXPECT_EQ(EncodeIndent(Empty{}), "{}");
  EXPECT_EQ(EncodeIndent(std::vector<std::string>{}), "[]");
}

// Error texts of the request-body reader, in the order a body is examined.
TEST(JsonDecode, ErrorTable) {
  // The rows show the precedence. An empty or blank body is EOF. A syntax error in the first value
  // beats an unknown key or type error, even one that comes later in the text. Between unknown
  // keys and type errors, the first in document order wins. A type error in the first value is
  // reported before trailing text is looked at. After the value, anything but JSON whitespace
  // gives the exactly-one-object error. In 01, the 0 is a whole number, so the 1 is a stray
  // character.
  static const struct {
    const char* name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"empty", "", "EOF"},
      {"blank", " \t\r\n", "EOF"},
      {"truncated object", R"({"session":)", "unexpected EOF"},
      {"truncated string", R"({"session":"ab)", "unexpected EOF"},
      {"truncated literal", "nul", "unexpected EOF"},
      {"lone minus", "-", "unexpected EOF"},
      {"garbage", "x", "invalid character 'x' looking for beginning of value"},
      {"key without colon", R"({"a" 1})",
       "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {"bare key", "{a:1}",
       "invalid character 'a' looking for beginning of object key string"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"trailing comma in array", R"({"tags":["a",]})",
       "invalid character ']' looking for beginning of value"},
      {"missing comma in array", R"({"tags":["a" "b"]})",
       "invalid character '\"' after array element"},
      {"raw line feed in string", "{\"session\":\"a\nb\"}",
       "invalid character '\\n' in string literal"},
      {"raw control byte in string", "{\"session\":\"a\x01\"}",
       "invalid character '\\x01' in string literal"},
      {"bad escape", R"({"session":"\x"})",
       "invalid character 'x' in string escape code"},
      {"bad unicode escape", R"({"session":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"bad literal", R"({"flag":trux})",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"single quote", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"leading zero", R"({"limit":01})",
       "invalid character '1' after object key:value pair"},
      {"plus sign", R"({"limit":+1})",
       "invalid character '+' looking for beginning of value"},
      {"minus without digits", R"({"limit":-x})",
       "invalid character 'x' in numeric literal"},
      {"dot without digits", R"({"limit":1.})",
       "invalid character '}' after decimal point in numeric literal"},
      {"exponent without digits", R"({"limit":1e+})",
       "invalid character '}' in exponent of numeric literal"},
      {"invalid byte outside strings", "\xff",
       "invalid character '\xc3\xbf' looking for beginning of value"},
      {"syntax error after an unknown key wins", R"({"nope":1,"limit":})",
       "invalid character '}' looking for beginning of value"},
      {"unknown key", R"({"nope":1})", R"(json: unknown field "nope")"},
      {"first error in document order: unknown", R"({"nope":1,"limit":"x"})",
       R"(json: unknown field "nope")"},
      {"first error in document order: type", R"({"limit":"x","nope":1})",
       "json: cannot unmarshal string into field limit of type int64"},
      {"number into text", R"({"session":1})",
       "json: cannot unmarshal number into field session of type string"},
      {"text into bool", R"({"flag":"true"})",
       "json: cannot unmarshal string into field flag of type bool"},
      {"number into bool", R"({"flag":1})",
       "json: cannot unmarshal number into field flag of type bool"},
      {"object into list", R"({"tags":{}})",
       "json: cannot unmarshal object into field tags of type []string"},
      {"number in list", R"({"tags":["a",1]})",
       "json: cannot unmarshal number into field tags of type string"},
      {"array into record", R"({"ref":[]})",
       "json: cannot unmarshal array into field ref of type object"},
      {"nested member type", R"({"refs":[{"id":"a","start":true}]})",
       "json: cannot unmarshal bool into field refs.start of type int64"},
      {"nested unknown key", R"({"ref":{"id":"a","End":1}})",
       R"(json: unknown field "End")"},
      {"fraction", R"({"limit":1.5})",
       "json: cannot unmarshal number 1.5 into field limit of type int64"},
      {"exponent", R"({"limit":1e3})",
       "json: cannot unmarshal number 1e3 into field limit of type int64"},
      {"zero fraction", R"({"limit":2.0})",
       "json: cannot unmarshal number 2.0 into field limit of type int64"},
      {"overflow", R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field limit "
       "of type int64"},
      {"underflow", R"({"limit":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field limit "
       "of type int64"},
      {"int overflow", R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into field small of type "
       "int32"},
      {"top-level array", "[]",
       "json: cannot unmarshal array into value of type object"},
      {"top-level string", R"("x")",
       "json: cannot unmarshal string into value of type object"},
      {"top-level number", "1",
       "json: cannot unmarshal number into value of type object"},
      {"top-level number then garbage", "12x",
       "json: cannot unmarshal number into value of type object"},
      {"two objects", "{}{}", "exactly one JSON object required"},
      {"two objects spaced", "{} \n {}", "exactly one JSON object required"},
      {"trailing garbage", "{}x", "exactly one JSON object required"},
      {"trailing broken value", "{} {", "exactly one JSON object required"},
      {"trailing literal run-on", "nullx", "exactly one JSON object required"},
      {"trailing NUL", std::string("{}\0", 3),
       "exactly one JSON object required"},
      {"non-JSON space after", "{}\v", "exactly one JSON object required"},
      {"type error before trailing text", R"({"limit":"1"} x)",
       "json: cannot unmarshal string into field limit of type int64"},
  };
  for (const auto& c : kCases) {
    // A fresh Sample for each row, so what an earlier body decoded cannot affect the next.
    Sample s;
    EXPECT_EQ(Decode(c.body, s).message(), c.want) << c.name;
  }
}

TEST(JsonDecode, AcceptedBodies) {
  Sample s;
  // Whitespace around the object is accepted; a top-level null is accepted too and changes
  // nothing, so s still encodes like a default Sample.
  ASSERT_TRUE(Decode(" \r\n\t{} \r\n\t", s).ok());
  ASSERT_TRUE(Decode("null", s).ok());
  EXPECT_EQ(Encode(s), Encode(Sample{}));

  // Keys fold case (SESSION, Limit, ID), -0 decodes as 0 into the int, and a repeated map key
  // keeps its last value, so labels holds only k to w.
  ASSERT_TRUE(Decode(R"({"SESSION":"upper","Limit":-5,"small":-0,)"
                     R"("flag":true,"tags":["a","b"],)"
                     R"("labels":{"k":"v","k":"w"},"note":"n",)"
                     R"("ref":{"ID":"r","start":2}})",
                     s)
                  .ok());
  EXPECT_EQ(s.session, "upper");
  EXPECT_EQ(s.limit, -5);
  EXPECT_EQ(s.small, 0);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"k", "w"}}));
  EXPECT_EQ(s.note, "n");
  ASSERT_TRUE(s.ref.has_value());
  EXPECT_EQ(s.ref->id, "r");
  EXPECT_EQ(s.ref->start, 2);

  // null leaves texts, numbers, bools and records as they were, and empties
  // optionals, lists and maps.
  ASSERT_TRUE(Decode(R"({"session":null,"limit":null,"flag":null,)"
                     R"("tags":null,"labels":null,"note":null,"ref":null})",
                     s)
                  .ok());
  EXPECT_EQ(s.session, "upper");
  EXPECT_EQ(s.limit, -5);
  EXPECT_TRUE(s.flag);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.labels.empty());
  EXPECT_FALSE(s.note.has_value());
  EXPECT_FALSE(s.ref.has_value());
}

TEST(JsonDecode, DuplicateKeysLastWins) {
  Sample s;
  // Session folds onto session and comes later, so it wins; the later empty tags replaces ["x"].
  ASSERT_TRUE(
      Decode(R"({"session":"a","Session":"b","tags":["x"],"tags":[]})", s)
          .ok());
  EXPECT_EQ(s.session, "b");
  EXPECT_TRUE(s.tags.empty());
  // A final null does not reset a number, so limit keeps the 2 set before it.
  ASSERT_TRUE(Decode(R"({"limit":1,"limit":2,"limit":null})", s).ok());
  EXPECT_EQ(s.limit, 2);
}

TEST(JsonDecode, KeyMatching) {
  Twin t;
  // Name also folds to name, yet it lands in upper, its exact match; NAME matches neither key
  // exactly and lands in lower.
  ASSERT_TRUE(Decode(R"({"Name":"exact","NAME":"folded"})", t).ok());
  EXPECT_EQ(t.upper, "exact");
  EXPECT_EQ(t.lower, "folded");

  Sample s;
  // U+017F LATIN SMALL LETTER LONG S folds to s.
  ASSERT_TRUE(Decode("{\"\xc5\xbf"
                     "ession\":\"long s\"}",
                     s)
                  .ok());
  EXPECT_EQ(s.session, "long s");
  // An escaped key matches like a plain one.
  ASSERT_TRUE(Decode(R"({"\u0053ession":"escaped"})", s).ok());
  EXPECT_EQ(s.session, "escaped");
  // Case folding does not equate other characters.
  EXPECT_EQ(Decode(R"({"sess_ion":"x"})", s).message(),
            R"(json: unknown field "sess_ion")");
  // The trailing space is part of the key, is not trimmed, and is shown inside the quotes of the
  // error.
  EXPECT_EQ(Decode(R"({"session ":"x"})", s).message(),
            R"(json: unknown field "session ")");
}

TEST(JsonDecode, UnknownKeyQuoting) {
  static const struct {
    const char* name;
    std::string body;
    std::string want;
  } kCases[] = {
      {"quote and backslash", R"({"a\"b\\":1})",
       R"(json: unknown field "a\"b\\")"},
      {"line feed and tab", R"({"a\n\t":1})", R"(json: unknown field "a\n\t")"},
      {"control character", R"({"\u0001\u007f":1})",
       R"(json: unknown field "\x01\x7f")"},
      {"printable unicode raw", "{\"\xc3\xa9\":1}",
       "json: unknown field \"\xc3\xa9\""},
      {"no-break space escaped", "{\"\xc2\xa0\":1}",
       R"(json: unknown field "\u00a0")"},
      {"invalid byte replaced", "{\"a\xff\":1}",
       "json: unknown field \"a\xef\xbf\xbd\""},
      {"html characters raw", R"({"<&>":1})", R"(json: unknown field "<&>")"},
  };
  for (const auto& c : kCases) {
    // Empty makes every key unknown, so each row's error shows how its key is quoted.
    Empty e;
    EXPECT_EQ(Decode(c.body, e).message(), c.want) << c.name;
  }
}

TEST(JsonDecode, StringContent) {
  static const struct {
    const char* name;
    std::string json;
    std::string want;
  } kCases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u00e9\u0041\u0000")",
       std::string("\xc3\xa9"
                   "A\0",
                   4)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"high then non-surrogate escape", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"raw UTF-8 kept", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"one replacement per byte", "\"\xed\xa0\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    std::map<std::string, std::string> m;
    // A map of texts accepts any key, so each value is decoded in member position without a record
    // of its own.
    ASSERT_TRUE(Decode("{\"k\":" + c.json + "}", m).ok()) << c.name;
    EXPECT_EQ(m["k"], c.want) << c.name;
  }
}

TEST(JsonDecode, RawKeepsExactText) {
  Sample s;
  const std::string body =
      "{\"content\" : [ {\"a\" : \"\\u00e9\xff\"} , 1.50e3 ] , \"note\":\"n\"}";
  ASSERT_TRUE(Decode(body, s).ok());
  EXPECT_EQ(s.content.text, "[ {\"a\" : \"\\u00e9\xff\"} , 1.50e3 ]");
  // null is stored as its four-letter text instead of leaving Raw empty, and a string keeps its
  // quotes.
  ASSERT_TRUE(Decode(R"({"content":null})", s).ok());
  EXPECT_EQ(s.content.text, "null");
  ASSERT_TRUE(Decode(R"({"content":"x"})", s).ok());
  EXPECT_EQ(s.content.text, R"("x")");
  Raw whole;
  // Raw can be the top-level target; the spaces and line feed around the value are trimmed.
  ASSERT_TRUE(Decode(" [1, 2] \n", whole).ok());
  EXPECT_EQ(whole.text, "[1, 2]");
}

TEST(JsonDecode, LenientIgnoresUnknownAtEveryDepth) {
  Line line;
  const std::string text =
      R"({"parentUuid":null,"TYPE":"user","isMeta":false,)"
      R"("message":{"role":"user","model":{"x":[1]},"content":[{"type":"text"}]}})";
  // kLenient skips unknown keys at the top (parentUuid) and inside nested records (model), and
  // TYPE still folds onto type.
  ASSERT_TRUE(Decode(text, line, Mode::kLenient).ok());
  EXPECT_EQ(line.type, "user");
  EXPECT_EQ(line.message.role, "user");
  EXPECT_EQ(line.message.content.text, R"([{"type":"text"}])");
  // The default mode is strict and names the first unknown key.
  EXPECT_EQ(Decode(text, line).message(),
            R"(json: unknown field "parentUuid")");
  Line nested;
  // Strictness reaches into nested records: model is unknown inside message.
  EXPECT_EQ(
      Decode(R"({"message":{"role":"user","model":1}})", nested).message(),
      R"(json: unknown field "model")");
  // Lenient mode still refuses values of the wrong type.
  EXPECT_EQ(Decode(R"({"isMeta":"yes"})", nested, Mode::kLenient).message(),
            "json: cannot unmarshal string into field isMeta of type bool");
  // A type error names the member by its path, parent key then child key, joined with a dot.
  EXPECT_EQ(
      Decode(R"({"message":{"role":7}})", nested, Mode::kLenient).message(),
      "json: cannot unmarshal number into field message.role of type "
      "string");
}

TEST(JsonDecode, EmptyRecordAcceptsOnlyEmptyObjectOrNull) {
  Empty e;
  // {} and null both leave an empty record as it was; a second object is still refused.
  EXPECT_TRUE(Decode("{}", e).ok());
  EXPECT_TRUE(Decode("null", e).ok());
  EXPECT_EQ(Decode(R"({"a":1})", e).message(), R"(json: unknown field "a")");
  EXPECT_EQ(Decode("{}{}", e).message(), "exactly one JSON object required");
}

TEST(JsonDecode, NestingLimit) {
  std::vector<std::string> v;
  // 10000 nested arrays pass and 10001 fail, so the limit allows exactly 10000 open brackets;
  // Decode reports the bracket that crossed it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Valid(deep));
  const std::string too_deep =
      std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(Valid(too_deep));
  EXPECT_EQ(Decode(too_deep, v).message(),
            "invalid character '[' exceeded max depth");
}

// Unmarshal reads a whole text rather than a request body, so its rules differ from Decode. Empty,
// blank or truncated input is "unexpected end of JSON input". Trailing text after the value is a
// syntax error that beats a type error in that value ("[] x"), whereas Decode reports a type error
// first.
TEST(JsonUnmarshal, WholeTextRules) {
  static const struct {
    const char* name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blank", "  ", "unexpected end of JSON input"},
      {"truncated", R"({"a":)", "unexpected end of JSON input"},
      {"trailing value", "{} {}",
       "invalid character '{' after top-level value"},
      {"trailing garbage after number", "1x",
       "invalid character 'x' after top-level value"},
      {"syntax", "{]",
       "invalid character ']' looking for beginning of "
       "object key string"},
      {"trailing text wins over type", "[] x",
       "invalid character 'x' after top-level value"},
      {"type", "[]", "json: cannot unmarshal array into value of type object"},
      {"unknown", R"({"x":1})", R"(json: unknown field "x")"},
      {"ok", " {\"session\":\"s\"}\r\n", ""},
  };
  for (const auto& c : kCases) {
    Sample s;
    // An ok Status has an empty message, which the "ok" row relies on.
    EXPECT_EQ(Unmarshal(c.text, s).message(), c.want) << c.name;
  }
  Sample s;
  // In lenient mode the unknown x passes and session is still filled.
  EXPECT_TRUE(Unmarshal(R"({"x":1,"session":"s"})", s, Mode::kLenient).ok());
  EXPECT_EQ(s.session, "s");
}

// Members are matched while the text is scanned, so that only what the
// record reads is kept; the outcome must be the reader's own, whatever the
// member names look like.
TEST(JsonDecode, ScanKeepsWhatTheRecordReads) {
  static const struct {
    const char* name;
    std::string text;
    Mode mode;
    // A non-empty want is the expected error; with an empty want, type and content hold the
    // decoded values to check.
    std::string want;  // error text, or "" and then the decoded pieces below
    std::string type;
    std::string content;
  } kCases[] = {
      {"escaped name", R"({"type":"user"})", Mode::kStrict, "", "user", ""},
      {"folded name", R"({"TYPE":"a","type":"b"})", Mode::kStrict, "", "b", ""},
      {"repeated: last wins", R"({"type":"a","type":"c"})", Mode::kStrict, "",
       "c", ""},
      {"unknown nested deep, lenient",
       R"({"x":{"y":[{"z":[1,{"w":2}]}]},"type":"t","message":{"content":[{},{"a":[]}],"q":{}}})",
       Mode::kLenient, "", "t", R"([{},{"a":[]}])"},
      {"unknown, strict, named after its scan", R"({"type":"t","x":{"y":[1]}})",
       Mode::kStrict, R"(json: unknown field "x")", "", ""},
      {"unknown in a nested record, strict",
       R"({"message":{"content":[],"extra":[[]]}})", Mode::kStrict,
       R"(json: unknown field "extra")", "", ""},
      {"record of the wrong kind", R"({"message":[{"role":"x"}]})",
       Mode::kLenient,
       "json: cannot unmarshal array into field message of type object", "",
       ""},
      {"scalar of the wrong kind", R"({"type":{"a":[1,2]}})", Mode::kLenient,
       "json: cannot unmarshal object into field type of type string", "", ""},
      {"syntax error inside an ignored member", R"({"x":[1,}],"type":"t"})",
       Mode::kLenient, "invalid character '}' looking for beginning of value",
       "", ""},
  };
  for (const auto& c : kCases) {
    Line line;
    EXPECT_EQ(Unmarshal(c.text, line, c.mode).message(), c.want) << c.name;
    // The decoded pieces are only checked when no error was expected.
    if (!c.want.empty()) continue;
    EXPECT_EQ(line.type, c.type) << c.name;
    EXPECT_EQ(line.message.content.text, c.content) << c.name;
  }
}

TEST(JsonUnmarshalEach, OneElementAtATime) {
  std::vector<std::string> seen;
  // The element arrives as an rvalue, so the callback may take it over.
  auto collect = [&](Ref&& r) {
    seen.push_back(r.id + ":" + std::to_string(r.start));
    // A default Status means success, so the walk goes on to the next element.
    return Status();
  };
  // Lenient mode: the null element arrives as a default Ref (":0"), the unknown x is skipped, and
  // ID folds onto id.
  ASSERT_TRUE(UnmarshalEach<Ref>(
                  R"( [{"id":"a","start":1}, null, {"ID":"b","x":[1]}] )",
                  collect, Mode::kLenient)
                  .ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", ":0", "b:0"}));

  // The whole text's syntax is checked first, so a syntax error or truncation hands over no
  // element. A top-level null means no elements, and a non-array top level is a type error. An
  // element of the wrong kind stops the walk after the elements before it, and an error from the
  // callback ends the walk and is returned as it is.
  static const struct {
    const char* name;
    std::string text;
    std::string want;
    size_t seen;  // elements handed over before the error
  } kCases[] = {
      {"empty array", "[]", "", 0},
      {"not an array", R"({"id":"a"})",
       "json: cannot unmarshal object into value of type []object", 0},
      {"null is no elements", "null", "", 0},
      {"element of the wrong kind", R"([{"id":"a"},1,{"id":"b"}])",
       "json: cannot unmarshal number into value of type object", 1},
      {"unknown member, strict", R"([{"id":"a","x":1}])",
       R"(json: unknown field "x")", 0},
      // The syntax of the whole text is checked before any element.
      {"syntax error after good elements", R"([{"id":"a"},{"id":"b"},])",
       "invalid character ']' looking for beginning of value", 0},
      {"truncated", R"([{"id":"a"})", "unexpected end of JSON input", 0},
      {"the callback's error stops the walk",
       R"([{"id":"a"},{"id":"stop"},{}])", "stopped", 2},
  };
  for (const auto& c : kCases) {
    size_t n = 0;
    // Default, strict mode; the callback counts every element it receives, the "stop" element
    // included, and returns an error on it.
    Status s = UnmarshalEach<Ref>(c.text, [&](Ref&& r) {
      ++n;
      return r.id == "stop" ? Error("stopped") : Status();
    });
    EXPECT_EQ(s.message(), c.want) << c.name;
    EXPECT_EQ(n, c.seen) << c.name;
  }
}

TEST(JsonCompact, RemovesOnlyInsignificantSpace) {
  // Whitespace between tokens goes; the spaces and escaped quote inside strings stay.
  EXPECT_EQ(Compact(" {\"a b\" : [ 1 ,\t\"x \\\" y\" ] ,\r\n\"c\":null}\n"),
            R"({"a b":[1,"x \" y"],"c":null})");
  EXPECT_EQ(Compact(R"(["\u003c<", "\\"])"), R"(["\u003c<","\\"])");
  std::string out = "prefix:";
  // AppendEncoded adds to the end of an existing string instead of replacing it.
  AppendEncoded(out, std::vector<std::string>{"a"});
  EXPECT_EQ(out, R"(prefix:["a"])");
}

TEST(JsonValid, Table) {
  static const struct {
    std::string text;
    bool want;
  } kCases[] = {
      {"{}", true},
      {" [1, -0.5e+3, \"a\", true, false, null, {\"k\": {}}] ", true},
      {"\"\xff\"",
       true},  // invalid UTF-8 inside a string is not a syntax error
      {"0", true},
      {"-0", true},
      {"1E5", true},
      {"", false},
      {" ", false},
      {"{} {}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"\"a\tb\"", false},
      {"\"\\u12\"", false},
      {"tru", false},
      {"nulll", false},
      {"{}\v", false},
  };
  // The text itself labels a failing row.
  for (const auto& c : kCases) EXPECT_EQ(Valid(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantorel::json
