// Throughput of the JSON layer on transcript-shaped input.
//
// Build against the common layer of a configured build directory:
//   g++ -std=c++20 -O2 -Isrc bench/json_bench.cc build/libvantorel_common.a \
//       -licuuc -o build/json_bench && build/json_bench
//
// Reads 16 MiB of generated transcript lines the way an import does (lenient
// line records, then the content parts), and encodes recall-sized items.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "hub/import/transcript.h"
#include "hub/store/records.h"

namespace {

using vantorel::hub::import::ContentPart;
using vantorel::hub::import::Native;
using vantorel::hub::store::Item;
using vantorel::hub::store::Ref;

// Appends one fixed assistant record per line, with a 900-byte text plus escaped non-ASCII
// characters and a line number in two ids, until the output reaches `size`. The last line may run
// past `size`. Every line ends in '\n', and the readers in main rely on that when they search for
// it.
std::string Transcript(size_t size) {
  std::string out;
  out.reserve(size + 4096);
  const std::string text(900, 'x');
  for (int n = 0; out.size() < size; ++n) {
    out +=
        R"({"parentUuid":"p-)" + std::to_string(n) +
        R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project",)"
        R"("sessionId":"3f2a","version":"1.0.0","gitBranch":"main",)"
        R"("type":"assistant","message":{"id":"msg","type":"message",)"
        R"("role":"assistant","model":"m","content":[{"type":"text","text":")" +
        text +
        R"( caf\u00e9 \u2014 d\u00e9j\u00e0 \"vu\"\n"},)"
        R"({"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/a/b.cc"}}],)"
        R"("usage":{"input_tokens":12,"output_tokens":345}},"requestId":"r",)"
        R"("uuid":"u-)" +
        std::to_string(n) + R"(","timestamp":"2025-01-01T00:00:00.000Z"})" +
        "\n";
  }
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

int main() {
  // 16 << 20 is 16 MiB. Both the decoding loop and the validity loop below read this same string.
  const std::string file = Transcript(16 << 20);
  size_t lines = 0, visible = 0;
  auto t0 = std::chrono::steady_clock::now();
  Native native;
  std::vector<ContentPart> parts;
  for (size_t pos = 0; pos < file.size();) {
    const size_t nl = file.find('\n', pos);
    // Transcript ends every line with '\n', so `nl` always finds one here and the last line ends
    // exactly at the string's end.
    const std::string_view line(file.data() + pos, nl - pos);
    pos = nl + 1;
    // Reset, so each line is decoded from default values rather than from what the previous line
    // left.
    native = Native{};
    // The read has two stages, as an import does it. The line is decoded as a record, and then
    // `message.content.text` is decoded again as the array of content parts.
    if (!vantorel::json::Decode(line, native, vantorel::json::Mode::kLenient)
             .ok() ||
        !vantorel::json::Decode(native.message.content.text, parts,
                                vantorel::json::Mode::kLenient)
             .ok()) {
      std::fprintf(stderr, "decode failed at line %zu\n", lines + 1);
      return 1;
    }
    for (const ContentPart& p : parts)
      visible += p.type == "text" ? p.text.size() : 0;
    ++lines;
  }
  const double read = Seconds(t0);
  std::printf(
      "read %zu lines, %zu MiB: %.3f s (%.0f MiB/s), %zu visible bytes\n",
      lines, file.size() >> 20, read, (file.size() >> 20) / read, visible);

  Item item{
      std::string(48, 'a'),
      "evidence",
      std::string(320, 'y') + "<&>",
      "c",
      "transcript",
      "active",
      std::vector<Ref>{{std::string(48, 'b'), std::string(64, 'c'), 0, 320}},
      {},
      ""};
  const int kItems = 200000;
  size_t bytes = 0;
  t0 = std::chrono::steady_clock::now();
  // The encoded sizes are summed so the encoding result is used. The per-item time is seconds ×
  // 1e9 / 200000.
  for (int i = 0; i < kItems; ++i) bytes += vantorel::json::Encode(item).size();
  const double write = Seconds(t0);
  std::printf("encode %d items, %zu bytes: %.3f s (%.0f ns/item)\n", kItems,
              bytes, write, write * 1e9 / kItems);

  t0 = std::chrono::steady_clock::now();
  size_t valid = 0;
  for (size_t pos = 0; pos < file.size();) {
    const size_t nl = file.find('\n', pos);
    // Valid's bool adds 0 or 1, so `valid` counts the lines that pass.
    valid +=
        vantorel::json::Valid(std::string_view(file.data() + pos, nl - pos));
    pos = nl + 1;
  }
  std::printf("valid %zu lines: %.3f s\n", valid, Seconds(t0));
  return 0;
}
