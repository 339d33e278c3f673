#ifndef VANTOREL_HUB_INDEX_MANIFEST_H_
#define VANTOREL_HUB_INDEX_MANIFEST_H_

// The manifest of the recall index: which segment files make up the index,
// which data file they describe, and a sample row of each to recognise it.
// A small text file, replaced as a whole by rename; its last line is the
// SHA-256 of the lines before it.

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "hub/index/segment.h"

namespace vantorel::hub::index {

struct ManifestSegment {
  SegmentName name;
  // The newest row with a text in the segment and its message identifier
  // (0 and "-" when it has none).
  int64_t sample_row = 0;
  std::string sample_id = "-";
};

struct Manifest {
  uint64_t index_id = 0;
  std::string instance;  // of the data file
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t next_segment = 1;
  // Rowids 1..last of the last segment, without a gap or overlap.
  std::vector<ManifestSegment> segments;
};

// The manifest's text.
std::string EncodeManifest(const Manifest& m);
// Parses a manifest's text; kTornManifest for anything but a manifest this
// version wrote whole (segments must follow each other from row 1).
Result<Manifest> DecodeManifest(std::string_view text);

// Reads `path` (a regular file, never a link, never waited on, at most
// kMaxManifestBytes); `*missing` is set when there is no file.
Result<Manifest> ReadManifest(const std::string& path, bool* missing);
// Writes `m` to `temp`, flushes it, renames it over `path` and flushes the
// directory `dir`. The working copy is removed after a failure.
Status WriteManifest(const std::string& dir, const std::string& temp,
                     const std::string& path, const Manifest& m);

// The file name of segment `id` ("<16 hex digits>.seg").
std::string SegmentFileName(uint64_t id);

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_MANIFEST_H_
