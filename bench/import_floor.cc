// The import's write step alone: the statements a first import runs for a
// snapshot of many small messages, on a real state directory, with nothing
// else (no file reading, no JSON, no identifiers computed in the timed part).
// This is the least time an import of that many messages can take on this
// machine, whatever the rest of the import costs.
//
// Build against the store layer of a configured Release build directory
// (one command):
//   g++ -std=c++20 -O2 -Isrc bench/import_floor.cc
//       build-release/libvantorel_store.a build-release/libvantorel_common.a
//       -lsqlite3 -lcrypto -licuuc -o build-release/import_floor
// then run:
//   build-release/import_floor [messages] [runs]
//
// For each run and each kind of native identifier (sequential like
// "00000001", random like the UUIDs agents write), a fresh state directory
// gets one source and `messages` messages of an 11-byte text in one
// transaction, each with the existence lookup and the insert. Reported: the
// lookups and inserts, the commit (with its WAL checkpoint), and the total.

#include <stdlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hub/import/catalogue.h"
#include "hub/store/identifiers.h"
#include "hub/store/store.h"

namespace {

namespace import = vantorel::hub::import;
namespace store = vantorel::hub::store;
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Row {
  std::string id;
  std::string native_id;
  std::string hash;
};

std::vector<Row> Rows(const std::string& source, int64_t count, bool random) {
  std::mt19937_64 rng(42);
  std::vector<Row> rows;
  rows.reserve(count);
  const std::string hash = store::Hash("hello world");
  for (int64_t i = 0; i < count; ++i) {
    char native[40];
    if (random) {
      const uint64_t a = rng(), b = rng();
      std::snprintf(native, sizeof native,
                    "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-8%03" PRIx64
                    "-%012" PRIx64,
                    a >> 32, (a >> 16) & 0xffff, a & 0xfff, b >> 52,
                    b & 0xffffffffffff);
    } else {
      std::snprintf(native, sizeof native, "%08" PRId64, i);
    }
    rows.push_back({store::Key({source, native}), native, hash});
  }
  return rows;
}

int Run(int64_t count, bool random) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "vantorel-import-floor-XXXXXX")
          .string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string state = dir + "/state";
  auto opened = store::Store::Open(state, /*create=*/true);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    return 1;
  }
  store::Store& st = **opened;
  const std::string source = store::Key({"p", "e", "s", "g"});
  const std::vector<Row> rows = Rows(source, count, random);

  // The store's data connection already has the cache an import uses.
  Clock::time_point begin = Clock::now(), written;
  vantorel::Status status =
      store::Transaction(*st.data(), [&](store::Database& tx) {
        RETURN_IF_ERROR(
            tx.Exec(import::kUpsertSource,
                    {source, "p", "e", "s", "g", "path", "snap", count}));
        ASSIGN_OR_RETURN(store::Statement find,
                         tx.Prepare(import::kMessageHash));
        ASSIGN_OR_RETURN(store::Statement insert,
                         tx.Prepare(import::kInsertMessage));
        for (size_t i = 0; i < rows.size(); ++i) {
          const Row& row = rows[i];
          RETURN_IF_ERROR(find.Bind({row.id}));
          ASSIGN_OR_RETURN(bool found, find.Step());
          if (found) return vantorel::Error(import::kEventConflict);
          RETURN_IF_ERROR(
              insert.Bind({row.id, source, row.native_id,
                           static_cast<int64_t>(i + 1), "user", "hello world",
                           row.hash, "2026-01-01T00:00:00Z", "hello world"}));
          ASSIGN_OR_RETURN(bool stepped, insert.Step());
          (void)stepped;
        }
        written = Clock::now();
        return vantorel::Status();
      });
  Clock::time_point end = Clock::now();
  st.Close();
  std::filesystem::remove_all(dir);
  if (!status.ok()) {
    std::fprintf(stderr, "write: %s\n", status.message().c_str());
    return 1;
  }
  std::printf("| %s | %" PRId64 " | %.0f | %.0f | %.0f | %.1f |\n",
              random ? "random" : "sequential", count, Ms(begin, written),
              Ms(written, end), Ms(begin, end),
              Ms(begin, end) * 1000.0 / static_cast<double>(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t count = argc > 1 ? std::atoll(argv[1]) : 136399;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf(
      "| native ids | messages | lookups and inserts ms | commit ms | total "
      "ms | us per message |\n|---|---|---|---|---|---|\n");
  for (int r = 0; r < runs; ++r) {
    for (bool random : {false, true}) {
      if (Run(count, random) != 0) return 1;
    }
  }
  return 0;
}
