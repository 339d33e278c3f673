// The recall index's files: a manifest's text, and a segment file whose
// page sums and header checksum are made to fit (so that what a crafted
// file says, not its sums, is what the reader meets).
//
// Checked: nothing crashes or reads outside the file whatever its counts,
// offsets and container forms; every row a search returns lies within the
// bound it was given, newest first, without repeats; every list a file holds
// can be joined with itself.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hub/index/manifest.h"
#include "hub/index/segment.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "index_file: %s\n", what);
  std::abort();
}

const std::string& Dir() {
  static const std::string dir = [] {
    char name[] = "/tmp/vantorel-index-fuzz-XXXXXX";
    Check(::mkdtemp(name) != nullptr, "cannot make a directory");
    return std::string(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::hub::index;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)DecodeManifest(input);

  std::string bytes(input);
  const SegmentName name = ResealForTest(bytes);
  const std::string path = Dir() + "/segment";
  ::unlink(path.c_str());
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    Check(fd >= 0, "cannot write the file");
    Check(::write(fd, bytes.data(), bytes.size()) ==
              static_cast<ssize_t>(bytes.size()),
          "short write");
    ::close(fd);
  }
  auto opened = Segment::Open(path, name);
  if (!opened.ok()) return 0;
  const Segment& segment = **opened;

  std::vector<ScopeEntry> scopes;
  (void)segment.Scopes(scopes);
  std::vector<uint32_t> keys;
  for (uint64_t i = 0; i < segment.keys() && i < 64; ++i) {
    uint32_t key;
    ListView list;
    if (!segment.KeyAt(i, key, list)) break;
    keys.push_back(key);
    ListWriter joined;
    (void)CombineLists({list, list}, joined);
    ListView found;
    (void)segment.Find(key, found);
  }
  for (uint32_t i = 0; i < name.rows && i < 256; ++i) {
    RowText t;
    if (!segment.RowAt(i, t)) break;
    (void)segment.RowIndex(t.row, name.rows);
  }
  const std::vector<std::string_view> tested = {"abcd"};
  for (const ScopeEntry& s : scopes) {
    for (size_t k = 0; k <= keys.size() && k < 3; ++k) {
      const std::vector<uint32_t> some(keys.begin(), keys.begin() + k);
      std::vector<int64_t> rows;
      const uint32_t upto = name.last_row / 2 + 1;
      const std::vector<uint32_t> groups(k, static_cast<uint32_t>(k % 2));
      (void)segment.Match(s.project, s.environment, some, groups,
                          k % 2 == 0 ? tested : std::vector<std::string_view>{},
                          100, upto, rows);
      for (size_t i = 0; i < rows.size(); ++i) {
        Check(rows[i] <= upto, "a row past the bound");
        Check(i == 0 || rows[i] < rows[i - 1], "rows not newest first");
      }
    }
  }
  return 0;
}
