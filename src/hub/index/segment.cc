/*
 * Writes and reads the immutable segment files of the recall index. A file is a header slot, then
 * in order the scopes, the postings lists, the folded texts, the key dictionary, the fences, the
 * row table and one 64-bit sum per body page. WriteSegment creates the file, and WriteBody streams
 * the sections through a PageWriter that sums each page; the dictionary and the row table go
 * through temporary spill files, and the header is written last. Segment::Open checks the header's
 * layout and sum before mapping the file, and Bytes checks each page's sum the first time it is
 * read, marking the segment torn on any mismatch. Lists are containers keyed by the high 16 bits
 * of a rowid, each a sorted array of low halves or a 65,536-bit bitmap, and Match intersects them
 * one block at a time, newest block first.
 */
#include "hub/index/segment.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "hub/index/catalogue.h"
#include "hub/index/substring.h"

namespace vantorel::hub::index {
namespace {

// Open rejects any file whose first 16 bytes differ from these.
constexpr char kMagic[16] = {'v', 'a', 'n', 't', 'o', 'r', 'e',  'l',
                             ' ', 's', 'e', 'g', ' ', '2', '\n', '\0'};
// A container head whose form field equals this marks a bitmap; any other form is an array's entry
// count less one.
constexpr uint16_t kBitmapForm = 0xffff;
// A container head is the high half (2 bytes), the form (2) and the container's offset within the
// list (4).
constexpr size_t kHeadSize = 8;
// Dictionary and row-table entries are a u32, a u32 and a u64, as WriteBody's PutU32/PutU32/PutU64
// lay them out.
constexpr size_t kEntrySize = 16;
// A scope entry is four u32 (project offset and size, environment offset and size) and two u64
// (list offset and size).
constexpr size_t kScopeEntrySize = 32;
constexpr size_t kBitmapBytes = kBitmapWords * 8;
// Writes and spills go out in pieces of this size.
constexpr size_t kWriteChunk = size_t{1} << 20;

// Stored raw at offset 0 and padded with zeros to kHeaderSize. Each `*_at` field is an absolute
// file offset, and the sections follow one another in field order.
struct Header {
  char magic[16];
  uint64_t index_id;
  uint64_t segment_id;
  uint32_t first_row;
  uint32_t last_row;
  uint32_t rows;
  uint32_t scopes;
  uint64_t keys;
  uint64_t file_size;
  uint64_t scopes_at, scopes_size;
  uint64_t postings_at, postings_size;
  uint64_t texts_at, texts_size;
  uint64_t dict_at;
  uint64_t fences_at;
  uint64_t rows_at;
  uint64_t sums_at;
  uint64_t sum;  // of the header with this field zero, then the page sums
};
static_assert(sizeof(Header) <= kHeaderSize);
static_assert(std::endian::native == std::endian::little,
              "the file layout is little-endian");

// Reads go through memcpy, so a value may sit at any alignment in the mapping.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// a + b <= limit without overflow.
bool Fits(uint64_t a, uint64_t b, uint64_t limit) {
  // A check written as `b <= limit - a` cannot wrap. For example, a = 10, b = 5 and limit = 12
  // give 5 <= 2, which is false.
  return a <= limit && b <= limit - a;
}

// Rounds up, so a partial last page still gets a sum; zero bytes give zero pages.
uint64_t Pages(uint64_t data_bytes) {
  return (data_bytes + kPageSize - 1) / kPageSize;
}

// Asks the kernel to start reading bytes [offset, offset + size) of a
// mapping, at most kReadAheadMost of them, without waiting for them. A
// search meets a segment's pages one fault at a time, each a read of the
// disk when the page cache is cold (after a reboot: hundreds of reads of a
// few ms each for one search); started together, they wait for the disk
// about once. Only advice: nothing depends on it.
constexpr uint64_t kReadAheadMost = uint64_t{4} << 20;

void ReadAhead(const uint8_t* base, uint64_t offset, uint64_t size) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  size = std::min(size, kReadAheadMost);
  if (size == 0 || page == 0) return;
  // madvise needs a page-aligned start, so the range is widened to whole pages. With 4,096-byte
  // pages, offset 5,000 and size 100 become bytes [4096, 8192).
  const uint64_t from = offset / page * page;
  const uint64_t to = (offset + size + page - 1) / page * page;
  (void)::madvise(const_cast<uint8_t*>(base) + from, to - from, MADV_WILLNEED);
}

// The header is taken by value, so zeroing `sum` leaves the caller's copy unchanged. The hash
// covers the header and then the page-sum array, so a change to either alters it. It gives 0 when
// the XXH3 state cannot be made.
uint64_t HeaderSum(Header h, const uint8_t* sums, uint64_t sums_size) {
  h.sum = 0;
  XXH3_state_t* state = XXH3_createState();
  uint64_t out = 0;
  if (state != nullptr && XXH3_64bits_reset(state) == XXH_OK &&
      XXH3_64bits_update(state, &h, sizeof h) == XXH_OK &&
      XXH3_64bits_update(state, sums, sums_size) == XXH_OK) {
    out = XXH3_64bits_digest(state);
  }
  XXH3_freeState(state);
  return out;
}

Status WriteFully(int fd, const std::string& path, const void* data,
                  size_t size) {
  const auto* p = static_cast<const char*>(data);
  // Retries short writes and EINTR; any other error is returned with the path named.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("write", path, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Status();
}

// Sequential writing of a segment's body: every full page of kPageSize bytes
// after the header gets its sum as it goes out.
class PageWriter {
 public:
  // position_ starts at kHeaderSize because WriteBody has already written the zeroed header slot
  // itself.
  PageWriter(int fd, const std::string& path) : fd_(fd), path_(path) {
    page_.reserve(kPageSize);
  }

  // Data is cut at page boundaries, so each sum covers exactly the bytes that Segment::Bytes later
  // hashes for that page. For example, 30 bytes appended when the page lacks 10 complete it, flush
  // it, and start the next page with 20.
  Status Append(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const size_t take = std::min(size, kPageSize - page_.size());
      page_.append(p, take);
      p += take;
      size -= take;
      position_ += take;
      if (page_.size() == kPageSize) RETURN_IF_ERROR(Flush());
    }
    return Status();
  }
  Status Append(std::string_view s) { return Append(s.data(), s.size()); }

  // Writes the last, partial page.
  Status Flush() {
    // Outside Append it must be called only after the last body byte. A partial page flushed any
    // earlier would shift every later page away from the boundaries that Open and Bytes assume.
    if (page_.empty()) return Status();
    sums_.push_back(Checksum(page_.data(), page_.size()));
    RETURN_IF_ERROR(WriteFully(fd_, path_, page_.data(), page_.size()));
    page_.clear();
    return Status();
  }

  uint64_t position() const { return position_; }
  const std::vector<uint64_t>& sums() const { return sums_; }

 private:
  int fd_;
  // Held by reference, so the writer must not outlive the caller's path string.
  const std::string& path_;
  std::string page_;
  uint64_t position_ = kHeaderSize;
  std::vector<uint64_t> sums_;
};

// A nameless temporary file beside the segment for a section that is
// written in one order and needed in another.
class Spill {
 public:
  // O_TMPFILE makes an unnamed file in `dir` that disappears when its descriptor closes. Where the
  // filesystem does not support it, the open fails and so does the whole segment write.
  static Result<Spill> Open(const std::string& dir) {
    Spill s;
    s.path_ = dir;
    s.fd_ = files::Fd(
        ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!s.fd_.valid()) return files::PosixError("open", dir, errno);
    return s;
  }

  Status Append(const void* data, size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    // Bytes collect in memory and are written out in kWriteChunk pieces.
    if (buffer_.size() >= kWriteChunk) return Drain();
    return Status();
  }

  // Copies everything written into `out`.
  Status CopyTo(PageWriter& out) {
    // Everything spilled is read back from offset 0 and passed through the PageWriter, so these
    // bytes get page sums like the rest of the body.
    RETURN_IF_ERROR(Drain());
    std::string piece(kWriteChunk, '\0');
    for (uint64_t at = 0; at < written_;) {
      const ssize_t n = ::pread(fd_.get(), piece.data(),
                                std::min<uint64_t>(kWriteChunk, written_ - at),
                                static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes before `written_` is reached is reported as EIO.
      if (n <= 0) return files::PosixError("read", path_, n < 0 ? errno : EIO);
      RETURN_IF_ERROR(out.Append(piece.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    return Status();
  }

 private:
  Status Drain() {
    RETURN_IF_ERROR(
        WriteFully(fd_.get(), path_, buffer_.data(), buffer_.size()));
    written_ += buffer_.size();
    buffer_.clear();
    return Status();
  }

  std::string path_;
  files::Fd fd_;
  std::string buffer_;
  uint64_t written_ = 0;
};

// Native byte order, which the static_assert above fixes as little-endian.
void PutU32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void PutU64(std::string& out, uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// For example, "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the sections in the order Open checks them and fills the header as each section ends. The
// header is written over the zeroed slot only after the body and the sums, and then the file is
// synced, so a file cut short mid-way fails Open's magic check. It returns the file size and
// records the row count and size in `name`.
Result<uint64_t> WriteBody(int fd, const std::string& path, SegmentName& name,
                           SegmentSource& source) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.index_id = name.index_id;
  h.segment_id = name.segment_id;
  h.first_row = name.first_row;
  h.last_row = name.last_row;
  const std::string zeros(kHeaderSize, '\0');
  RETURN_IF_ERROR(WriteFully(fd, path, zeros.data(), zeros.size()));
  PageWriter out(fd, path);

  // Scopes: entries, then their names and lists.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>>
      scopes;
  RETURN_IF_ERROR(source.Scopes(scopes));
  h.scopes_at = out.position();
  // Names and lists follow all the fixed-size entries, and their offsets are absolute. For two
  // scopes starting at kHeaderSize, the first project name lands at kHeaderSize + 64.
  uint64_t at = h.scopes_at + scopes.size() * kScopeEntrySize;
  std::string entries, tail;
  for (const auto& [key, list] : scopes) {
    PutU32(entries, static_cast<uint32_t>(at + tail.size()));
    PutU32(entries, static_cast<uint32_t>(key.first.size()));
    tail += key.first;
    PutU32(entries, static_cast<uint32_t>(at + tail.size()));
    PutU32(entries, static_cast<uint32_t>(key.second.size()));
    tail += key.second;
    PutU64(entries, at + tail.size());
    PutU64(entries, list.size());
    tail += list;
  }
  // The name offsets are stored as u32, so the whole section must end below 2^32.
  if (at + tail.size() > std::numeric_limits<uint32_t>::max()) {
    return InternalError(kSegmentTooLarge);
  }
  RETURN_IF_ERROR(out.Append(entries));
  RETURN_IF_ERROR(out.Append(tail));
  h.scopes = static_cast<uint32_t>(scopes.size());
  h.scopes_size = out.position() - h.scopes_at;

  // Postings, with the dictionary spilled and the fences kept.
  const std::string dir = DirOf(path);
  // The postings must lie contiguously, so dictionary entries, which point into them, are
  // collected aside and copied in after the texts.
  ASSIGN_OR_RETURN(Spill dict, Spill::Open(dir));
  std::vector<uint32_t> fences;
  h.postings_at = out.position();
  uint32_t key = 0;
  std::string list;
  for (;;) {
    const uint32_t before = key;
    ASSIGN_OR_RETURN(bool more, source.NextKey(key, list));
    if (!more) break;
    // Keys must strictly ascend because Find binary-searches both the fences and the dictionary;
    // the `h.keys > 0` test lets the first key be 0.
    if (h.keys > 0 && key <= before) return InternalError(kSegmentOrder);
    if (list.size() > std::numeric_limits<uint32_t>::max()) {
      return InternalError(kSegmentTooLarge);
    }
    // Records the first key of each run of kFenceStride dictionary entries, for example entries 0,
    // kFenceStride, 2·kFenceStride and so on.
    if (h.keys % kFenceStride == 0) fences.push_back(key);
    std::string entry;
    PutU32(entry, key);
    PutU32(entry, static_cast<uint32_t>(list.size()));
    // The entry points at the list's start, which is the position before the list is appended.
    PutU64(entry, out.position());
    RETURN_IF_ERROR(dict.Append(entry.data(), entry.size()));
    RETURN_IF_ERROR(out.Append(list));
    ++h.keys;
  }
  h.postings_size = out.position() - h.postings_at;

  // Texts, with the row table spilled.
  ASSIGN_OR_RETURN(Spill rows, Spill::Open(dir));
  h.texts_at = out.position();
  uint32_t row = 0;
  std::string_view text;
  for (;;) {
    const uint32_t before = row;
    ASSIGN_OR_RETURN(bool more, source.NextRow(row, text));
    if (!more) break;
    // Rowids must strictly ascend inside [first_row, last_row]; RowIndex's guess and binary search
    // depend on this.
    if ((h.rows > 0 && row <= before) || row < h.first_row ||
        row > h.last_row ||
        text.size() > std::numeric_limits<uint32_t>::max()) {
      return InternalError(kSegmentOrder);
    }
    std::string entry;
    PutU32(entry, row);
    PutU32(entry, static_cast<uint32_t>(text.size()));
    PutU64(entry, out.position());
    RETURN_IF_ERROR(rows.Append(entry.data(), entry.size()));
    RETURN_IF_ERROR(out.Append(text));
    ++h.rows;
  }
  h.texts_size = out.position() - h.texts_at;

  // This order (dictionary, fences, row table, sums) is exactly the adjacency that Open requires.
  h.dict_at = out.position();
  RETURN_IF_ERROR(dict.CopyTo(out));
  h.fences_at = out.position();
  RETURN_IF_ERROR(out.Append(fences.data(), fences.size() * sizeof(uint32_t)));
  h.rows_at = out.position();
  RETURN_IF_ERROR(rows.CopyTo(out));
  h.sums_at = out.position();
  // Only the last page can be partial; the sums that follow are written directly and are protected
  // by the header sum, not by page sums.
  RETURN_IF_ERROR(out.Flush());

  const std::vector<uint64_t>& sums = out.sums();
  RETURN_IF_ERROR(
      WriteFully(fd, path, sums.data(), sums.size() * sizeof(uint64_t)));
  h.file_size = h.sums_at + sums.size() * sizeof(uint64_t);
  h.sum = HeaderSum(h, reinterpret_cast<const uint8_t*>(sums.data()),
                    sums.size() * sizeof(uint64_t));
  // pwrite at offset 0 overwrites the zeroed slot without moving the file offset; short writes and
  // EINTR are retried.
  for (size_t done = 0; done < sizeof h;) {
    const ssize_t n = ::pwrite(fd, reinterpret_cast<const char*>(&h) + done,
                               sizeof h - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return files::PosixError("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Synced before returning, so the caller never names a segment whose bytes may still be only in
  // memory.
  if (::fsync(fd) != 0) return files::PosixError("sync", path, errno);
  name.rows = h.rows;
  name.size = h.file_size;
  return h.file_size;
}

}  // namespace

// The 64-bit XXH3 hash, used for every page sum.
uint64_t Checksum(const void* data, size_t size) {
  return XXH3_64bits(data, size);
}

// A bitmap is copied as it is. An array is expanded bit by bit, for example {3, 70} sets bit 3 of
// word 0 and bit 6 of word 1. It returns false when the entries do not strictly ascend, which
// callers treat as a damaged file.
bool ToBitmap(const Container& c, uint64_t* words) {
  if (c.bitmap) {
    std::memcpy(words, c.data, kBitmapBytes);
    return true;
  }
  std::memset(words, 0, kBitmapBytes);
  int32_t last = -1;
  for (uint32_t i = 0; i < c.count; ++i) {
    const uint16_t low = U16(c.data + 2 * i);
    if (static_cast<int32_t>(low) <= last) return false;
    last = low;
    words[low >> 6] |= uint64_t{1} << (low & 63);
  }
  return true;
}

namespace {

// Every kSampleStride-th word of a bitmap is counted to judge its size (1,024
// of its 65,536 bits).
constexpr size_t kSampleStride = 64;

// The bits of a bitmap's sampled words, with the processor's own count where
// it has one.
uint64_t SampledBitsPlain(const uint8_t* words) {
  uint64_t n = 0;
  // Counts every kSampleStride-th word, starting at word 0.
  for (size_t w = 0; w < kBitmapWords; w += kSampleStride) {
    n += std::popcount(U64(words + 8 * w));
  }
  return n;
}

#if defined(__x86_64__)
// Has the same loop as SampledBitsPlain, compiled with the popcnt instruction allowed; it is
// called only when the check below finds the instruction.
__attribute__((target("popcnt"))) uint64_t SampledBitsFast(
    const uint8_t* words) {
  uint64_t n = 0;
  for (size_t w = 0; w < kBitmapWords; w += kSampleStride) {
    n += static_cast<uint64_t>(__builtin_popcountll(U64(words + 8 * w)));
  }
  return n;
}

// Evaluated once at static initialisation, so SampledBits pays only a branch per call.
const bool kPopcnt = __builtin_cpu_supports("popcnt");
#endif

uint64_t SampledBits(const uint8_t* words) {
#if defined(__x86_64__)
  if (kPopcnt) return SampledBitsFast(words);
#endif
  return SampledBitsPlain(words);
}

// acc &= the bitmap at `words`; returns the count of words of acc left not
// zero.
[[gnu::always_inline]] inline size_t AndBody(uint64_t* __restrict acc,
                                             const uint8_t* __restrict words) {
  // Also counts the words still non-zero, so the caller knows when few enough are left for the
  // sparse path.
  size_t n = 0;
  for (size_t w = 0; w < kBitmapWords; ++w) {
    uint64_t v;
    std::memcpy(&v, words + 8 * w, sizeof v);
    acc[w] &= v;
    n += acc[w] != 0;
  }
  return n;
}

size_t AndPlain(uint64_t* acc, const uint8_t* words) {
  return AndBody(acc, words);
}

#if defined(__x86_64__)
// Has the same body as AndPlain; always_inline makes AndBody compile separately inside each, here
// with AVX2 allowed.
__attribute__((target("avx2"))) size_t AndWide(uint64_t* acc,
                                               const uint8_t* words) {
  return AndBody(acc, words);
}

const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

size_t And(uint64_t* acc, const uint8_t* words) {
#if defined(__x86_64__)
  if (kAvx2) return AndWide(acc, words);
#endif
  return AndPlain(acc, words);
}

// Whether the array `x` holds `low`, by a binary search; `ok` is cleared
// when the entries it reads are out of order.
bool ArrayHolds(const Container& x, uint16_t low, bool& ok) {
  // `below` and `above` hold the values last read at the edges of the window, and every probe must
  // lie strictly between them or the array is out of order. For example, in {2, 5, 9} looking for
  // 9, mid 1 reads 5 (so lo = 2 and below = 5), then mid 2 reads 9.
  uint32_t lo = 0, hi = x.count;
  int32_t below = -1, above = 65536;  // entries read at lo - 1 and at hi
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int32_t v = U16(x.data + 2 * mid);
    if (v <= below || v >= above) {
      ok = false;
      return false;
    }
    if (v == low) return true;
    if (v < low) {
      lo = mid + 1;
      below = v;
    } else {
      hi = mid;
      above = v;
    }
  }
  return false;
}

}  // namespace

// Intersects one block: `c` holds one container per list, all with the same high half. On return
// `acc` holds the surviving low halves. When at most kSparseWords words are non-zero, `live`
// counts them and `words` lists them in ascending order; otherwise `live` is simply the count and
// `words` is left unset. It returns false on a malformed container.
bool IntersectBlock(const std::vector<Container>& c,
                    const std::vector<uint32_t>& groups, uint64_t* acc,
                    uint64_t* scratch, size_t& live, uint16_t* words) {
  live = 0;
  if (c.empty()) return true;
  // Sizes: an array's count, a bitmap's sampled bits scaled up.
  std::vector<uint64_t> size(c.size());
  for (size_t j = 0; j < c.size(); ++j) {
    // A bitmap's size is estimated from its sampled bits: for example, 10 sampled bits give about
    // 640.
    size[j] = c[j].bitmap ? SampledBits(c[j].data) * kSampleStride : c[j].count;
  }
  // The sparsest container of each term first, then the rest.
  std::vector<std::tuple<uint32_t, uint64_t, size_t>> by_group;
  for (size_t j = 0; j < c.size(); ++j) {
    by_group.emplace_back(j < groups.size() ? groups[j] : kNoGroup, size[j], j);
  }
  // Sorting by (group, size, index) puts each group's smallest container first within that group.
  std::sort(by_group.begin(), by_group.end());
  std::vector<std::pair<uint64_t, size_t>> first, rest;
  for (size_t i = 0; i < by_group.size(); ++i) {
    const auto& [g, n, j] = by_group[i];
    // The smallest container of each term goes to `first`. Containers of kNoGroup (the scope list
    // in Match) and each term's other containers go to `rest`. Both are sorted by size and then
    // joined. For example, scope 500, term A 300 and 40, and term B 900 give the order A40, B900,
    // A300, scope500.
    const bool lead =
        g != kNoGroup && (i == 0 || std::get<0>(by_group[i - 1]) != g);
    (lead ? first : rest).emplace_back(n, j);
  }
  std::sort(first.begin(), first.end());
  std::sort(rest.begin(), rest.end());
  first.insert(first.end(), rest.begin(), rest.end());
  const auto& order = first;

  // The first container in the order seeds `acc`.
  if (!ToBitmap(c[order[0].second], acc)) return false;
  size_t n = 0;
  for (size_t w = 0; w < kBitmapWords; ++w) n += acc[w] != 0;
  size_t k = 1;
  // Whole bitmaps are ANDed in while more than kSparseWords words are still non-zero; arrays are
  // expanded into `scratch` first.
  for (; k < order.size() && n > kSparseWords; ++k) {
    const Container& x = c[order[k].second];
    if (!x.bitmap && !ToBitmap(x, scratch)) return false;
    n = And(acc, x.bitmap ? x.data : reinterpret_cast<const uint8_t*>(scratch));
  }
  uint16_t* at = words;
  // From here only the few live words are kept, and at most kSparseWords of them fit in `words`.
  if (n <= kSparseWords) {
    // Few words left: only their rows are looked up in the containers left.
    n = 0;
    for (size_t w = 0; w < kBitmapWords; ++w) {
      if (acc[w] != 0) at[n++] = static_cast<uint16_t>(w);
    }
    for (; k < order.size() && n > 0; ++k) {
      const Container& x = c[order[k].second];
      // An array is searched for each row left unless they are many
      // against its length: then it is read whole.
      bool whole = x.bitmap;
      if (!x.bitmap) {
        uint64_t rows = 0;
        for (size_t i = 0; i < n; ++i) rows += std::popcount(acc[at[i]]);
        // For example, 100 candidate rows against a 1,000-entry array give 1,600 > 1,000, so the
        // array is expanded; 10 rows give 160, so each row is binary-searched.
        if (rows * 16 > x.count) {
          if (!ToBitmap(x, scratch)) return false;
          whole = true;
        }
      }
      const uint8_t* bits =
          x.bitmap ? x.data : reinterpret_cast<const uint8_t*>(scratch);
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t w = at[i];
        uint64_t word;
        if (whole) {
          word = acc[w] & U64(bits + 8 * w);
        } else {
          word = 0;
          bool ok = true;
          // Each candidate bit is looked up in the array on its own; `ok` turns false if a probe
          // finds disorder.
          for (uint64_t left = acc[w]; left != 0; left &= left - 1) {
            const int b = std::countr_zero(left);
            if (ArrayHolds(x, static_cast<uint16_t>(w * 64 + b), ok)) {
              word |= uint64_t{1} << b;
            }
          }
          if (!ok) return false;
        }
        acc[w] = word;
        // Words that became zero drop out of `at`, and the outer loop stops once none are left.
        if (word != 0) at[kept++] = static_cast<uint16_t>(w);
      }
      n = kept;
    }
  }
  live = n;
  return true;
}

// `low` is expected in ascending order. More than kArrayMax entries are stored as a bitmap
// instead, and an array's head stores n - 1 as its form.
void ListWriter::AddArray(uint16_t high, const uint16_t* low, size_t n) {
  if (n == 0) return;
  if (n > kArrayMax) {
    uint64_t words[kBitmapWords] = {};
    for (size_t i = 0; i < n; ++i) {
      words[low[i] >> 6] |= uint64_t{1} << (low[i] & 63);
    }
    AddBitmap(high, words);
    return;
  }
  heads_.push_back({high, static_cast<uint16_t>(n - 1),
                    static_cast<uint32_t>(payload_.size())});
  payload_.append(reinterpret_cast<const char*>(low), n * sizeof(uint16_t));
}

void ListWriter::AddBitmap(uint16_t high, const uint64_t* words) {
  // Bitmaps start at a multiple of eight bytes of the list.
  payload_.resize((payload_.size() + 7) & ~size_t{7}, '\0');
  heads_.push_back({high, kBitmapForm, static_cast<uint32_t>(payload_.size())});
  payload_.append(reinterpret_cast<const char*>(words), kBitmapBytes);
}

// Counts the bits first: none adds nothing, more than kArrayMax keeps the bitmap, and otherwise
// the bits become an array that ascends by construction.
void ListWriter::AddWords(uint16_t high, const uint64_t* words) {
  size_t n = 0;
  for (size_t i = 0; i < kBitmapWords; ++i) n += std::popcount(words[i]);
  if (n == 0) return;
  if (n > kArrayMax) {
    AddBitmap(high, words);
    return;
  }
  uint16_t low[kArrayMax];
  size_t k = 0;
  for (size_t i = 0; i < kBitmapWords; ++i) {
    for (uint64_t w = words[i]; w != 0; w &= w - 1) {
      low[k++] = static_cast<uint16_t>(i * 64 + std::countr_zero(w));
    }
  }
  AddArray(high, low, k);
}

// Re-adds a container read from a file. It returns false when an array is empty, too long, or not
// strictly ascending, so a damaged list is not carried into the output.
bool ListWriter::AddContainer(const Container& c) {
  if (c.bitmap) {
    uint64_t words[kBitmapWords];
    std::memcpy(words, c.data, kBitmapBytes);
    AddBitmap(c.high, words);
    return true;
  }
  if (c.count == 0 || c.count > kArrayMax) return false;
  for (uint32_t i = 1; i < c.count; ++i) {
    if (U16(c.data + 2 * i) <= U16(c.data + 2 * (i - 1))) return false;
  }
  heads_.push_back({c.high, static_cast<uint16_t>(c.count - 1),
                    static_cast<uint32_t>(payload_.size())});
  payload_.append(reinterpret_cast<const char*>(c.data), c.count * 2);
  return true;
}

// Gives the high half of the last container added, or false when there is none.
bool ListWriter::LastHigh(uint16_t& high) const {
  if (heads_.empty()) return false;
  high = heads_.back().high;
  return true;
}

// Lays out a u32 head count, the heads, zero padding to a multiple of eight, then the payload,
// rebasing head offsets by that base. For example, 3 heads take 4 + 24 = 28 bytes, so the payload
// starts at 32. It clears the writer so the next list can start.
std::string ListWriter::Finish() {
  std::string out;
  const size_t heads = 4 + heads_.size() * kHeadSize;
  const size_t base = (heads + 7) & ~size_t{7};
  out.reserve(base + payload_.size());
  PutU32(out, static_cast<uint32_t>(heads_.size()));
  for (const Head& h : heads_) {
    out.append(reinterpret_cast<const char*>(&h.high), 2);
    out.append(reinterpret_cast<const char*>(&h.form), 2);
    PutU32(out, static_cast<uint32_t>(base + h.at));
  }
  out.resize(base, '\0');
  out += payload_;
  heads_.clear();
  payload_.clear();
  return out;
}

bool ListView::Parse(const uint8_t* bytes, size_t size) {
  bytes_ = bytes;
  size_ = size;
  count_ = 0;
  // Only the head table's size is checked here; each head is checked when At reads it.
  if (size < 4) return false;
  const uint32_t n = U32(bytes);
  // For example, 20 bytes allow (20 - 4) / 8 = 2 heads, so a count of 3 is rejected.
  if ((size - 4) / kHeadSize < n) return false;
  count_ = n;
  return true;
}

bool ListView::At(size_t i, Container& out) const {
  if (i >= count_) return false;
  const uint8_t* head = bytes_ + 4 + i * kHeadSize;
  out.high = U16(head);
  const uint16_t form = U16(head + 2);
  const uint32_t at = U32(head + 4);
  // Heads must strictly ascend by high half, which is checked against the previous head on each
  // read.
  if (i > 0 && U16(head - kHeadSize) >= out.high) return false;
  if (form == kBitmapForm) {
    out.bitmap = true;
    out.count = 0;
    if (!Fits(at, kBitmapBytes, size_)) return false;
  } else {
    out.bitmap = false;
    out.count = uint32_t{form} + 1;
    if (out.count > kArrayMax || !Fits(at, out.count * 2, size_)) return false;
  }
  out.data = bytes_ + at;
  return true;
}

Segment::~Segment() {
  // The mapping is released with the segment; views handed out from it must not outlive it.
  if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), mapped_);
}

Result<std::unique_ptr<Segment>> Segment::Open(const std::string& path,
                                               const SegmentName& want) {
  struct stat st;
  ASSIGN_OR_RETURN(files::Fd fd,
                   files::OpenRegular(path, O_RDONLY, 0, kTornSegment, &st));
  // WriteSegment creates files with mode 0600, so any group or other permission bit, a size other
  // than the manifest's, or a size too small for a header makes the file torn.
  if ((st.st_mode & 077) != 0 ||
      static_cast<uint64_t>(st.st_size) != want.size ||
      want.size < kHeaderSize) {
    return InternalError(kTornSegment);
  }
  Header h;
  for (size_t done = 0; done < sizeof h;) {
    const ssize_t n = ::pread(fd.get(), reinterpret_cast<char*>(&h) + done,
                              sizeof h - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return InternalError(kTornSegment);
    done += static_cast<size_t>(n);
  }
  const uint64_t size = want.size;
  // Every section follows the one before it, and the page sums fill the end.
  bool ok =
      std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 &&
      h.index_id == want.index_id && h.segment_id == want.segment_id &&
      h.first_row == want.first_row && h.last_row == want.last_row &&
      h.first_row <= h.last_row && h.rows == want.rows &&
      h.rows <= uint64_t{h.last_row} - h.first_row + 1 && h.file_size == size &&
      h.scopes_at == kHeaderSize && Fits(h.scopes_at, h.scopes_size, size) &&
      h.postings_at == h.scopes_at + h.scopes_size &&
      Fits(h.postings_at, h.postings_size, size) &&
      h.texts_at == h.postings_at + h.postings_size &&
      Fits(h.texts_at, h.texts_size, size) &&
      h.dict_at == h.texts_at + h.texts_size && h.keys <= size / kEntrySize &&
      Fits(h.dict_at, h.keys * kEntrySize, size) &&
      h.fences_at == h.dict_at + h.keys * kEntrySize;
  // There is one fence per kFenceStride keys, rounded up.
  const uint64_t fences = (h.keys + kFenceStride - 1) / kFenceStride;
  ok = ok && Fits(h.fences_at, fences * 4, size) &&
       h.rows_at == h.fences_at + fences * 4 &&
       Fits(h.rows_at, uint64_t{h.rows} * kEntrySize, size) &&
       h.sums_at == h.rows_at + uint64_t{h.rows} * kEntrySize &&
       h.scopes <= h.scopes_size / kScopeEntrySize;
  // The sums must end the file exactly, at 8 bytes per body page; for example, a three-page body
  // needs 24 bytes of sums ending at `size`.
  const uint64_t pages = ok ? Pages(h.sums_at - kHeaderSize) : 0;
  ok = ok && Fits(h.sums_at, pages * 8, size) && h.sums_at + pages * 8 == size;
  if (!ok) return InternalError(kTornSegment);

  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return files::PosixError("mmap", path, errno);
  std::unique_ptr<Segment> s(new Segment());
  s->base_ = static_cast<const uint8_t*>(map);
  s->mapped_ = size;
  // The header sum is checked through the mapping. Returning here drops `s`, and its destructor
  // unmaps the file.
  if (HeaderSum(h, s->base_ + h.sums_at, pages * 8) != h.sum) {
    return InternalError(kTornSegment);
  }
  s->path_ = path;
  s->name_ = want;
  s->keys_ = h.keys;
  s->scopes_ = h.scopes;
  s->scopes_at_ = h.scopes_at;
  s->scopes_size_ = h.scopes_size;
  s->postings_at_ = h.postings_at;
  s->postings_size_ = h.postings_size;
  s->dict_at_ = h.dict_at;
  s->fences_at_ = h.fences_at;
  s->rows_at_ = h.rows_at;
  s->texts_at_ = h.texts_at;
  s->texts_size_ = h.texts_size;
  s->sums_at_ = h.sums_at;
  // One bit per page records that the page's sum has been checked.
  const size_t words = (pages + 63) / 64;
  s->checked_ = std::make_unique<std::atomic<uint64_t>[]>(words);
  for (size_t i = 0; i < words; ++i) s->checked_[i] = 0;
  // Every search reads the scopes and the dictionary (a few hundred KB):
  // their reads start now, in the background, so that the first search
  // after a cold start does not wait for them page by page.
  ReadAhead(s->base_, h.scopes_at, h.scopes_size);
  // The range from dict_at to rows_at covers the dictionary and the fences.
  ReadAhead(s->base_, h.dict_at, h.rows_at - h.dict_at);
  return s;
}

// Every read of the body goes through here. The range must lie between the header and the sums,
// and each page is hashed once, on first use. Two readers may hash the same page at once; fetch_or
// makes setting the bit repeatable. On a mismatch the segment is marked torn and null is returned,
// and callers pass that on as false.
const uint8_t* Segment::Bytes(uint64_t offset, uint64_t size) const {
  if (offset < kHeaderSize || !Fits(offset, size, sums_at_)) {
    MarkTorn();
    return nullptr;
  }
  if (size == 0) return base_ + offset;
  // For example, offset kHeaderSize + kPageSize - 4 with size 8 spans pages 0 and 1.
  const uint64_t first = (offset - kHeaderSize) / kPageSize;
  const uint64_t last = (offset + size - 1 - kHeaderSize) / kPageSize;
  // Pages not yet checked are read below one after another; when there are
  // several, their reads are started together first.
  for (uint64_t p = first; p < last; ++p) {
    if ((checked_[p / 64].load(std::memory_order_acquire) &
         uint64_t{1} << (p % 64)) != 0) {
      continue;
    }
    const uint64_t start = kHeaderSize + p * kPageSize;
    ReadAhead(base_, start,
              std::min(sums_at_, kHeaderSize + (last + 1) * kPageSize) - start);
    break;
  }
  for (uint64_t p = first; p <= last; ++p) {
    std::atomic<uint64_t>& word = checked_[p / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if ((word.load(std::memory_order_acquire) & bit) != 0) continue;
    const uint64_t start = kHeaderSize + p * kPageSize;
    // The last body page may be shorter than kPageSize, and its sum covers only its own bytes.
    const uint64_t n = std::min<uint64_t>(kPageSize, sums_at_ - start);
    if (Checksum(base_ + start, n) != U64(base_ + sums_at_ + p * 8)) {
      MarkTorn();
      return nullptr;
    }
    word.fetch_or(bit, std::memory_order_acq_rel);
  }
  return base_ + offset;
}

bool Segment::Entry(uint64_t table, uint64_t i, uint32_t& a, uint32_t& b,
                    uint64_t& c) const {
  // Reads the i-th 16-byte entry of the table at `table` (the dictionary or the row table).
  const uint8_t* p = Bytes(table + i * kEntrySize, kEntrySize);
  if (p == nullptr) return false;
  a = U32(p);
  b = U32(p + 4);
  c = U64(p + 8);
  return true;
}

bool Segment::KeyAt(uint64_t i, uint32_t& key, ListView& out) const {
  uint32_t size;
  uint64_t at;
  if (i >= keys_ || !Entry(dict_at_, i, key, size, at)) return false;
  // The list must lie wholly inside the postings section.
  if (at < postings_at_ || !Fits(at, size, postings_at_ + postings_size_)) {
    MarkTorn();
    return false;
  }
  const uint8_t* list = Bytes(at, size);
  if (list == nullptr) return false;
  if (!out.Parse(list, size)) {
    MarkTorn();
    return false;
  }
  return true;
}

bool Segment::Find(uint32_t key, ListView& out) const {
  out = ListView();
  if (keys_ == 0) return false;
  // Each fence is the first key of a run of kFenceStride entries.
  const uint64_t fences = (keys_ + kFenceStride - 1) / kFenceStride;
  const uint8_t* fence = Bytes(fences_at_, fences * 4);
  if (fence == nullptr) return false;
  // The last block whose first key is at most `key`.
  uint64_t lo = 0, hi = fences;
  // An upper-bound search: afterwards `lo` is the number of fences at most `key`, and 0 means
  // `key` is below every key.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (U32(fence + mid * 4) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return false;
  const uint64_t block = lo - 1;
  uint64_t first = block * kFenceStride;
  uint64_t end = std::min<uint64_t>(keys_, first + kFenceStride);
  // Only the block's entries are read, so only their pages are hashed.
  const uint8_t* entries =
      Bytes(dict_at_ + first * kEntrySize, (end - first) * kEntrySize);
  if (entries == nullptr) return false;
  while (first < end) {
    const uint64_t mid = first + (end - first) / 2;
    // `mid` counts from the dictionary's start, and the block's own entries begin at
    // block·kFenceStride.
    const uint32_t k = U32(entries + (mid - block * kFenceStride) * kEntrySize);
    if (k == key) {
      uint32_t found;
      return KeyAt(mid, found, out);
    }
    if (k < key) {
      first = mid + 1;
    } else {
      end = mid;
    }
  }
  return false;
}

bool Segment::Scopes(std::vector<ScopeEntry>& out) const {
  out.clear();
  const uint8_t* entries =
      Bytes(scopes_at_, uint64_t{scopes_} * kScopeEntrySize);
  if (entries == nullptr) return false;
  const uint64_t end = scopes_at_ + scopes_size_;
  for (uint32_t i = 0; i < scopes_; ++i) {
    const uint8_t* e = entries + i * kScopeEntrySize;
    const uint32_t p_at = U32(e), p_size = U32(e + 4);
    const uint32_t e_at = U32(e + 8), e_size = U32(e + 12);
    const uint64_t l_at = U64(e + 16), l_size = U64(e + 24);
    // Names and lists must lie inside the scopes section.
    if (p_at < scopes_at_ || !Fits(p_at, p_size, end) || e_at < scopes_at_ ||
        !Fits(e_at, e_size, end) || l_at < scopes_at_ ||
        !Fits(l_at, l_size, end)) {
      MarkTorn();
      return false;
    }
    const uint8_t* p = Bytes(p_at, p_size);
    const uint8_t* v = Bytes(e_at, e_size);
    const uint8_t* l = Bytes(l_at, l_size);
    if (p == nullptr || v == nullptr || l == nullptr) return false;
    ScopeEntry s;
    // The views point into the mapping and stay valid while the segment lives.
    s.project = std::string_view(reinterpret_cast<const char*>(p), p_size);
    s.environment = std::string_view(reinterpret_cast<const char*>(v), e_size);
    if (!s.rows.Parse(l, l_size)) {
      MarkTorn();
      return false;
    }
    out.push_back(s);
  }
  return true;
}

bool Segment::RowAt(uint32_t i, RowText& out) const {
  uint32_t size;
  uint64_t at;
  if (i >= name_.rows || !Entry(rows_at_, i, out.row, size, at)) return false;
  // The text must lie inside the texts section.
  if (at < texts_at_ || !Fits(at, size, texts_at_ + texts_size_)) {
    MarkTorn();
    return false;
  }
  const uint8_t* text = Bytes(at, size);
  if (text == nullptr) return false;
  out.text = std::string_view(reinterpret_cast<const char*>(text), size);
  return true;
}

// Gives the row's index in the row table, searching only indexes below `hi`, or -1 when the row is
// absent or damaged. With rows 100 to 199 dense, row 150 is guessed at index 50 and found at once.
// With gaps, the entry at 50 exceeds 150, and [0, 50) is binary-searched.
int64_t Segment::RowIndex(uint32_t row, uint32_t hi) const {
  hi = std::min(hi, name_.rows);
  if (row < name_.first_row || hi == 0) return -1;
  uint32_t a, b;
  uint64_t c;
  // Rowids ascend without repeats, so the row's index is at most its
  // distance from the first row; with rows nearly dense it is that.
  const uint64_t guess = std::min<uint64_t>(hi - 1, row - name_.first_row);
  if (!Entry(rows_at_, guess, a, b, c)) return -1;
  if (a == row) return static_cast<int64_t>(guess);
  // Since rowids strictly ascend, the entry at row - first_row is at least `row`. It can be
  // smaller only when the guess was clipped to hi - 1, which means the row lies at or above `hi`.
  if (a < row) return -1;  // beyond the rows below `hi`
  uint32_t lo = 0;
  hi = static_cast<uint32_t>(guess);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (!Entry(rows_at_, mid, a, b, c)) return -1;
    if (a == row) return mid;
    if (a < row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

// Merges lists whose containers' high halves do not descend across the whole sequence, as with
// adjacent segments in rowid order. Containers with the same high half are ORed together, a lone
// container is copied as it is, and a high half that goes backwards or a bad container gives
// false. For example, A = {3, 5} and B = {5, 7} give 3 copied, 5 ORed and 7 copied.
bool CombineLists(const std::vector<ListView>& lists, ListWriter& out) {
  uint64_t pending[kBitmapWords];
  uint64_t other[kBitmapWords];
  bool has_pending = false;
  uint16_t pending_high = 0;
  Container held;  // the last container, copied as it is unless joined
  bool has_held = false;
  // Emits whatever is pending or held. `held` points into the source list, so it is copied into
  // `out` here.
  auto flush = [&]() -> bool {
    if (has_pending) {
      out.AddWords(pending_high, pending);
      has_pending = false;
    } else if (has_held) {
      if (!out.AddContainer(held)) return false;
    }
    has_held = false;
    return true;
  };
  for (const ListView& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      Container c;
      if (!list.At(i, c)) return false;
      const bool same = (has_pending && c.high == pending_high) ||
                        (!has_pending && has_held && c.high == held.high);
      if (same) {
        if (!has_pending) {
          if (!ToBitmap(held, pending)) return false;
          pending_high = held.high;
          has_pending = true;
          has_held = false;
        }
        if (!ToBitmap(c, other)) return false;
        for (size_t w = 0; w < kBitmapWords; ++w) pending[w] |= other[w];
        continue;
      }
      uint16_t last;
      // This is the high half of the last container pending, held, or already written.
      const uint16_t before = has_pending          ? pending_high
                              : has_held           ? held.high
                              : out.LastHigh(last) ? last
                                                   : 0;
      if ((has_pending || has_held || out.containers() > 0) &&
          c.high < before) {
        return false;
      }
      if (!flush()) return false;
      held = c;
      has_held = true;
    }
  }
  return flush();
}

// Appends the segment's newest rows of the scope that hold every key, up to `want` and none above
// `upto`, newest first. A row must also contain each `tested` term when its text is checked. It
// returns true when the scope or a key is absent (nothing is added) and false on a damaged file.
bool Segment::Match(std::string_view project, std::string_view environment,
                    const std::vector<uint32_t>& keys,
                    const std::vector<uint32_t>& groups,
                    const std::vector<std::string_view>& tested, size_t want,
                    uint32_t upto, std::vector<int64_t>& out) const {
  const Segment& segment = *this;
  std::vector<ScopeEntry> scopes;
  if (!segment.Scopes(scopes)) return false;
  std::vector<ListView> lists;
  for (const ScopeEntry& s : scopes) {
    if (s.project == project && s.environment == environment) {
      lists.push_back(s.rows);
      break;
    }
  }
  if (lists.empty()) return true;
  for (uint32_t key : keys) {
    ListView list;
    // A key missing from the dictionary means no row matches; the result is false only if the
    // lookup met damage.
    if (!segment.Find(key, list)) return !segment.torn();
    lists.push_back(list);
  }
  std::vector<size_t> at(lists.size());
  for (size_t j = 0; j < lists.size(); ++j) {
    // An empty list means no row can match.
    if (lists[j].size() == 0) return true;
    at[j] = lists[j].size() - 1;
  }
  // The scope's list, then one per key.
  std::vector<uint32_t> group_of(lists.size(), kNoGroup);
  for (size_t j = 0; j < groups.size() && j + 1 < lists.size(); ++j) {
    group_of[j + 1] = groups[j];
  }
  std::vector<Container> c(lists.size());
  uint64_t acc[kBitmapWords];
  uint64_t other[kBitmapWords];
  uint64_t unknown[kBitmapWords];
  // RowIndex searches below `hint`. Rows are visited in descending order, so each found index
  // bounds the next search.
  uint32_t hint = segment.name().rows;
  // Rows whose text earlier searches tested for a term are decided by the
  // memo's bits; only the others are read.
  std::unique_lock<std::mutex> memo_lock;
  std::vector<size_t> slots;
  std::vector<TermMemo::Bits*> bits(tested.size());
  if (!tested.empty()) {
    // The lock is held for the whole match because `bits` points into the memo.
    memo_lock = std::unique_lock<std::mutex>(memo_->mu());
    for (std::string_view term : tested) slots.push_back(memo_->Slot(term));
  }
  // Memo blocks are numbered from the segment's first block.
  const uint32_t first_block = name_.first_row >> 16;
  for (;;) {
    // Move every list to the highest block they all hold.
    for (size_t j = 0; j < lists.size(); ++j) {
      if (!lists[j].At(at[j], c[j])) return false;
    }
    // Repeated until every list sits on the same high half. For example, highs 7, 5 and 6 give
    // target 5; a list that steps back past it to 4 sets the next round's target to 4, and any
    // list that runs out ends the match.
    for (bool moved = true; moved;) {
      moved = false;
      uint16_t target = c[0].high;
      for (const Container& x : c) target = std::min(target, x.high);
      for (size_t j = 0; j < lists.size(); ++j) {
        while (c[j].high > target) {
          if (at[j] == 0) return true;
          if (!lists[j].At(--at[j], c[j])) return false;
          moved = true;
        }
      }
    }
    size_t live;
    uint16_t words[kSparseWords];
    if (!IntersectBlock(c, group_of, acc, other, live, words)) return false;
    // The words to visit, highest first: the few left, or all.
    const bool sparse = live <= kSparseWords;
    const size_t visit = sparse ? live : kBitmapWords;
    // Words are visited from the highest down, so rows come out newest first.
    auto word_at = [&](size_t i) {
      return sparse ? size_t{words[visit - 1 - i]} : kBitmapWords - 1 - i;
    };
    // A row is this block's high half ORed with the bit's position in the block.
    const uint32_t high = uint32_t{c[0].high} << 16;
    if (!tested.empty()) {
      // Bits are kept per block of the segment's own range: a container
      // outside it is a damaged file.
      if (c[0].high < first_block || c[0].high > (name_.last_row >> 16)) {
        MarkTorn();
        return false;
      }
      // Bits are made only for blocks that have candidates.
      if (live != 0) {
        for (size_t k = 0; k < tested.size(); ++k) {
          bits[k] = &memo_->For(slots[k], c[0].high - first_block);
        }
        if (sparse) {
          PruneKnown(bits.data(), bits.size(), acc, unknown, words, live);
        } else {
          PruneKnown(bits.data(), bits.size(), acc, unknown);
        }
      }
    }
    for (size_t v = 0; v < visit; ++v) {
      const size_t w = word_at(v);
      for (uint64_t left = acc[w]; left != 0;) {
        // Takes the highest remaining bit first.
        const int b = 63 - std::countl_zero(left);
        left &= ~(uint64_t{1} << b);
        const uint32_t row = high | static_cast<uint32_t>(w * 64 + b);
        // Rows above `upto` are skipped, but lower ones in the same word may still qualify.
        if (row > upto) continue;
        if (!tested.empty() && (unknown[w] >> b & 1) != 0) {
          const int64_t i = segment.RowIndex(row, hint);
          if (i < 0) {
            if (segment.torn()) return false;
            continue;
          }
          hint = static_cast<uint32_t>(i);
          RowText t;
          if (!segment.RowAt(hint, t)) return false;
          // The memo bits are indexed by the row's position within its block.
          if (!TestAndRecord(bits.data(), tested, row & 0xffff, t.text)) {
            continue;
          }
        }
        out.push_back(row);
        if (out.size() >= want) return true;
      }
    }
    // Steps every list to its next lower container; a list with none left ends the match.
    for (size_t j = 0; j < lists.size(); ++j) {
      if (at[j] == 0) return true;
      --at[j];
    }
  }
}

// Recomputes every page sum and the header sum over edited bytes, so that only the structural
// checks judge them, and gives the name that Open would need. When `sums_at` lies outside the
// image or the sums don't fit, it returns early without changing the bytes.
SegmentName ResealForTest(std::string& bytes) {
  SegmentName name;
  if (bytes.size() < kHeaderSize) return name;
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  name.index_id = h.index_id;
  name.segment_id = h.segment_id;
  name.first_row = h.first_row;
  name.last_row = h.last_row;
  name.rows = h.rows;
  name.size = bytes.size();
  if (h.sums_at < kHeaderSize || h.sums_at > bytes.size()) return name;
  const uint64_t pages = Pages(h.sums_at - kHeaderSize);
  if (pages > (bytes.size() - h.sums_at) / 8) return name;
  auto* base = reinterpret_cast<uint8_t*>(bytes.data());
  for (uint64_t p = 0; p < pages; ++p) {
    const uint64_t start = kHeaderSize + p * kPageSize;
    const uint64_t sum = Checksum(
        base + start, std::min<uint64_t>(kPageSize, h.sums_at - start));
    std::memcpy(base + h.sums_at + p * 8, &sum, sizeof sum);
  }
  h.sum = HeaderSum(h, base + h.sums_at, pages * 8);
  std::memcpy(base, &h, sizeof h);
  return name;
}

Result<SegmentName> WriteSegment(const std::string& path, SegmentName name,
                                 SegmentSource& source) {
  // O_EXCL never replaces an existing file, and mode 0600 matches the permission check in Open.
  files::Fd fd(::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
  if (!fd.valid()) return files::PosixError("open", path, errno);
  Status written = WriteBody(fd.get(), path, name, source).status();
  Status closed = fd.Close(path);
  // A failure to close counts as a failed write, and the partial file is removed.
  if (written.ok()) written = closed;
  if (!written.ok()) {
    ::unlink(path.c_str());
    return written;
  }
  return name;
}

}  // namespace vantorel::hub::index
