// Transcript lines through the import's line scan: the input, with a line
// feed added when it lacks one, is written as a snapshot and imported into
// session "s1" of the fuzz world (project root "/", so records with the
// working directory "/" are owned). Every import gets a generation of its
// own, so the scan always runs on a new source.
//
// Checked: an import either succeeds, counting the file's lines and at least
// one visible message, and raises the data revision by exactly one; or it
// fails with an error text and leaves both revisions where they were.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "hub/import/import.h"

namespace vantorel::fuzz {
namespace {

// Imports made in one world before it is replaced.
constexpr int kImportsPerWorld = 5000;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "import: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string RevisionOf(World& world) {
  auto revision = world.store().Revision();
  if (!revision.ok()) Fail("revision", revision.message());
  return *revision;
}

}  // namespace
}  // namespace vantorel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  static std::unique_ptr<fuzz::World> world;
  static int imports = 0;
  if (!world || ++imports % fuzz::kImportsPerWorld == 0) {
    world.reset();
    world = std::make_unique<fuzz::World>();
  }

  std::string snapshot(reinterpret_cast<const char*>(data), size);
  if (snapshot.empty() || snapshot.back() != '\n') snapshot.push_back('\n');
  world->WriteFile("line.jsonl", snapshot);

  hub::import::Import in;
  in.project = "p";
  in.environment = "e";
  in.path = world->dir() + "/line.jsonl";
  in.session = "s1";
  in.generation = "fuzz-" + std::to_string(imports);
  in.approval = "ok";

  const std::string before = fuzz::RevisionOf(*world);
  Result<hub::import::ImportResult> result = [&] {
    MutexLock lock(world->store().mu());
    return hub::import::ImportSnapshot(world->store(), in);
  }();
  const std::string after = fuzz::RevisionOf(*world);

  if (!result.ok()) {
    if (result.message().empty()) fuzz::Fail("empty error", "");
    if (after != before)
      fuzz::Fail("failed import moved", before + " " + after);
    return 0;
  }
  const int64_t lines =
      static_cast<int64_t>(std::count(snapshot.begin(), snapshot.end(), '\n'));
  if (result->lines != lines) fuzz::Fail("line count", std::to_string(lines));
  if (result->accepted + result->replayed < 1) fuzz::Fail("no message", "");
  const size_t colon = before.find(':');
  const std::string want =
      std::to_string(std::stoll(before.substr(0, colon)) + 1) +
      before.substr(colon);
  if (after != want) fuzz::Fail("revision", before + " -> " + after);
  return 0;
}
