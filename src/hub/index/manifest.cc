/*
 * Turns a manifest into text and back, and reads and writes its file. EncodeManifest writes a
 * fixed magic line, the index, instance, data and next lines, one line per segment, and then a sum
 * line over every byte before it. DecodeManifest checks that sum before it parses anything, then
 * reads the lines in the same order and requires the segments to cover rows from 1 with no gap.
 * ReadManifest checks the file's size and mode before decoding it. WriteManifest replaces the file
 * through its working copy and a rename.
 */
#include "hub/index/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "hub/index/catalogue.h"
#include "hub/store/identifiers.h"
#include "hub/store/store.h"

namespace vantorel::hub::index {
namespace {

constexpr char kMagicLine[] = "vantorel recall manifest 1";

// Splits `line` at single spaces.
std::vector<std::string_view> Words(std::string_view line) {
  // Adjacent spaces give an empty word, so "a  b" yields three words and fails any field count. An
  // empty line yields one empty word.
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t space = line.find(' ', at);
    out.push_back(line.substr(at, space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out;
}

template <class T>
bool Number(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// A token is 1 to 128 printable ASCII bytes with no space, so it always stays one word of its
// line. The default sample identifier "-" passes.
bool Token(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string SegmentFileName(uint64_t id) {
  char name[32];
  // Zero-padded to 16 hex digits, so id 26 gives "000000000000001a.seg". That fits the 32-byte
  // buffer with room to spare.
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", id, kSegmentSuffix);
  return name;
}

std::string EncodeManifest(const Manifest& m) {
  std::string out = std::string(kMagicLine) + "\n";
  char line[512];
  std::snprintf(line, sizeof line, "index %016" PRIx64 "\n", m.index_id);
  out += line;
  out += "instance " + m.instance + "\n";
  std::snprintf(line, sizeof line,
                "data %" PRIu64 " %" PRIu64 "\nnext %" PRIu64 "\n", m.device,
                m.inode, m.next_segment);
  out += line;
  for (const ManifestSegment& s : m.segments) {
    std::snprintf(line, sizeof line,
                  "segment %" PRIu64 " %" PRIu32 " %" PRIu32 " %" PRIu32
                  " %" PRIu64 " %" PRId64 " ",
                  s.name.segment_id, s.name.first_row, s.name.last_row,
                  s.name.rows, s.name.size, s.sample_row);
    out += line;
    out += s.sample_id + "\n";
  }
  // The hash covers the magic line through the final segment line's line feed, which is exactly
  // the body that DecodeManifest recomputes.
  out += "sum " + store::Hash(out) + "\n";
  return out;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  const Status torn = InternalError(kTornManifest);
  // The last line is the sum of everything before it.
  if (text.empty() || text.back() != '\n') return torn;
  // Searching from size-2 skips the final line feed. For "A\nsum X\n", last is 1 and the body is
  // "A\n".
  const size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos) return torn;
  const std::string_view body = text.substr(0, last + 1);
  const std::string_view sum = text.substr(last + 1);
  if (sum != "sum " + store::Hash(body) + "\n") return torn;

  Manifest m;
  size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    if (at >= body.size()) return false;
    const size_t end = body.find('\n', at);
    line = body.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != kMagicLine) return torn;
  std::vector<std::string_view> w;
  auto fields = [&](const char* name, size_t n) {
    if (!next_line(line)) return false;
    w = Words(line);
    return w.size() == n && w[0] == name;
  };
  if (!fields("index", 2) || w[1].size() != 16 ||
      !Number(w[1], m.index_id, 16)) {
    return torn;
  }
  if (!fields("instance", 2) || !Token(w[1])) return torn;
  m.instance = std::string(w[1]);
  if (!fields("data", 3) || !Number(w[1], m.device) || !Number(w[2], m.inode)) {
    return torn;
  }
  if (!fields("next", 2) || !Number(w[1], m.next_segment)) return torn;
  // With rows 1..10 in one segment, the next must start at 11; any gap or overlap makes the
  // manifest torn.
  uint32_t expect_first = 1;
  while (next_line(line)) {
    w = Words(line);
    ManifestSegment s;
    if (w.size() != 8 || w[0] != "segment" ||
        !Number(w[1], s.name.segment_id) || !Number(w[2], s.name.first_row) ||
        !Number(w[3], s.name.last_row) || !Number(w[4], s.name.rows) ||
        !Number(w[5], s.name.size) || !Number(w[6], s.sample_row) ||
        !Token(w[7])) {
      return torn;
    }
    s.sample_id = std::string(w[7]);
    if (s.name.first_row != expect_first ||
        s.name.last_row < s.name.first_row ||
        s.name.segment_id >= m.next_segment ||
        m.segments.size() >= kMaxSegments) {
      return torn;
    }
    // Keeps last_row + 1 from wrapping to 0.
    if (s.name.last_row == UINT32_MAX) return torn;
    expect_first = s.name.last_row + 1;
    s.name.index_id = m.index_id;
    m.segments.push_back(std::move(s));
  }
  return m;
}

Result<Manifest> ReadManifest(const std::string& path, bool* missing) {
  struct stat st;
  *missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  ASSIGN_OR_RETURN(files::Fd fd,
                   files::OpenRegular(path, O_RDONLY, 0, kTornManifest, &st));
  // Any group or other permission bit makes the file torn.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxManifestBytes ||
      (st.st_mode & 077) != 0) {
    return InternalError(kTornManifest);
  }
  ASSIGN_OR_RETURN(std::string text,
                   files::ReadAll(fd, path, static_cast<size_t>(st.st_size)));
  return DecodeManifest(text);
}

Status WriteManifest(const std::string& dir, const std::string& temp,
                     const std::string& path, const Manifest& m) {
  // A working copy left behind earlier is cleared first; its absence is no error.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return files::PosixError("remove", temp, errno);
  }
  Status status = store::WritePrivate(temp, EncodeManifest(m));
  if (status.ok()) status = files::Rename(temp, path);
  if (!status.ok()) {
    ::unlink(temp.c_str());
    return status;
  }
  // Syncing the directory makes the rename itself durable.
  return files::SyncDir(dir);
}

}  // namespace vantorel::hub::index
