// The JSON reader: strict request-body decoding, lenient whole-text decoding
// (the transcript and peer form), validity and compaction.
//
// Checked: Valid agrees with decoding a raw value; compaction keeps a valid
// text valid and is idempotent; whatever decodes into a record encodes to a
// text that decodes back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vantorel::json {
namespace {

struct Ref {
  std::string id;
  std::string hash;
  int64_t start = 0;
  int64_t end = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("hash", self.hash);
    v("start", self.start);
    v("end", self.end);
  }
};

struct Scope {
  std::string project;
  std::string environment;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
  }
};

// Every member kind the reader fills, under names the system uses.
struct Record {
  Scope scope;
  std::string query;
  int64_t limit = 0;
  int budget = 0;
  bool flag = false;
  std::vector<std::string> conditions;
  std::optional<std::vector<Ref>> supports;
  std::map<std::string, std::string> labels;
  Raw content;
  std::optional<std::string> reason;
  std::optional<Ref> ref;
  std::string omitted;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.scope);
    v("query", self.query);
    v("limit", self.limit);
    v("budget", self.budget);
    v("isSidechain", self.flag);
    v("conditions", self.conditions);
    v("supports", self.supports);
    v("labels", self.labels);
    v("content", self.content);
    v("reason", self.reason);
    v("ref", self.ref);
    v("omitted", self.omitted, kOmitEmpty);
  }
};

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "json: %s for %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// A record that decoded once must survive a trip through its encoding.
void CheckRoundTrip(const Record& record, Mode mode, std::string_view input) {
  const std::string text = Encode(record);
  Check(Valid(text), "encoding is not valid JSON", input);
  Record again;
  Check(Decode(text, again, mode).ok(), "encoding does not decode", input);
  Check(Encode(again) == text, "round trip changed the record", input);
}

}  // namespace
}  // namespace vantorel::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = Valid(text);
  Raw raw;
  Check(Unmarshal(text, raw, Mode::kLenient).ok() == valid,
        "Valid and raw decoding disagree", text);
  if (valid) {
    const std::string compact = Compact(text);
    Check(Valid(compact), "compacted text is not valid", text);
    Check(Compact(compact) == compact, "compaction is not idempotent", text);
  }

  Record strict;
  if (Decode(text, strict, Mode::kStrict).ok()) {
    CheckRoundTrip(strict, Mode::kStrict, text);
  }
  Record lenient;
  if (Unmarshal(text, lenient, Mode::kLenient).ok()) {
    CheckRoundTrip(lenient, Mode::kLenient, text);
  }
  std::vector<Record> list;
  (void)Decode(text, list, Mode::kLenient);
  std::string plain;
  (void)Unmarshal(text, plain, Mode::kLenient);
  return 0;
}
