#ifndef VANTOREL_HUB_INDEX_CATALOGUE_H_
#define VANTOREL_HUB_INDEX_CATALOGUE_H_

// Names, limits and texts of the recall index. None of them reaches a reply:
// the index only decides which rows a search reads.

#include <cstddef>
#include <cstdint>

namespace vantorel::hub::index {

// The index's directory in the state directory, its manifest and the
// manifest's working copy. Segment files are named by their number in hex
// with kSegmentSuffix.
inline constexpr char kIndexDir[] = "recall.index.d";
inline constexpr char kManifestFile[] = "MANIFEST";
inline constexpr char kManifestTempFile[] = "MANIFEST.tmp";
inline constexpr char kSegmentSuffix[] = ".seg";
// The single file an earlier version kept, and its working copy: removed
// when found, since nothing reads them any more.
inline constexpr char kOldIndexFile[] = "recall.index";
inline constexpr char kOldIndexTempFile[] = "recall.index.tmp";

// A manifest longer than this is not one of ours.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
// Segments named in one manifest, at most.
inline constexpr size_t kMaxSegments = 4096;

// The rows held in memory before they are written as a segment: at most
// this many rows (their positions are 16-bit), bytes of folded text, or
// postings.
inline constexpr size_t kMemRows = 65536;
inline constexpr size_t kMemTextBytes = size_t{24} << 20;
inline constexpr size_t kMemPostings = size_t{8} << 20;
// Segments of one size class merged into one once this many are adjacent.
inline constexpr size_t kMergeWidth = 8;
// A failed segment write is retried after this long, doubling up to the
// longest wait.
inline constexpr int kRetryFirstSeconds = 1;
inline constexpr int kRetryLongestSeconds = 300;

// Internal errors; a search never sees them (it scans instead).
inline constexpr char kTornSegment[] = "recall index: torn segment";
inline constexpr char kTornManifest[] = "recall index: torn manifest";
inline constexpr char kSegmentTooLarge[] = "recall index: segment too large";
inline constexpr char kSegmentOrder[] = "recall index: rows out of order";
inline constexpr char kRetryLater[] =
    "recall index: a segment write failed; retrying later";
inline constexpr char kThreadFailed[] = "recall index: a step failed";
inline constexpr char kStopped[] = "recall index: stopped";
inline constexpr char kNotPrivateDir[] =
    "recall index: not a private directory";

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_CATALOGUE_H_
