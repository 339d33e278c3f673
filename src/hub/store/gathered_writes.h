#ifndef VANTOREL_HUB_STORE_GATHERED_WRITES_H_
#define VANTOREL_HUB_STORE_GATHERED_WRITES_H_

// Files written in large pieces, for SQLite's copy of a database into a new
// file ("VACUUM INTO ?").
//
// The engine writes such a copy one page per write call: a copy of a
// database of some GB is a million calls, and on this kind of machine each
// call costs far more than copying its 4 KiB. Named in a copy's file name,
// the file system layer here gathers writes that follow one another into one
// buffer of kGatheredWriteBytes and hands it to the operating system in a few
// calls of about 128 KiB each. Anything else done with the file (a read, a
// sync, its size, a truncation, a lock or other control, closing it) first
// writes out what was gathered, so the engine sees exactly the file it wrote;
// only the number of calls changes. A failed write is reported to the engine by
// the call that writes it out, as the write's own error (a full disk included),
// and the copy fails as it would have.

#include <cstddef>
#include <string>

namespace vantorel::hub::store {

inline constexpr size_t kGatheredWriteBytes = 1 << 20;

// The file name to give SQLite for a database file at `path` that is to be
// written through the gathering layer: a "file:" name with the path's bytes
// escaped where a name of that form requires it. Registers the layer (over
// the default one) on first use.
std::string GatheredWritesName(const std::string& path);

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_GATHERED_WRITES_H_
