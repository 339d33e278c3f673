#ifndef VANTOREL_HUB_STORE_GATHERED_WRITES_H_
#define VANTOREL_HUB_STORE_GATHERED_WRITES_H_

// Files written in large pieces: SQLite's copy of a database into a new file
// ("VACUUM INTO ?"), and the hub's own writes of the data database (its
// commits to the write-ahead log, its checkpoints into the database file).
//
// The engine writes such files one page per write call (a commit's log is a
// frame header and a page, two calls per page; a copy of a database of some
// GB is a million calls), and on this kind of machine each call costs far
// more than copying its 4 KiB. Through this file system layer, writes that
// follow one another are gathered into one buffer of kGatheredWriteBytes and
// handed to the operating system in a few calls of about 128 KiB each.
// Anything else done with the file (a read, a sync, its size, a truncation, a
// lock or other control, a mapping of its pages, closing it) first writes
// out what was gathered, so the engine sees exactly the file it wrote; only
// the number of calls changes. A commit is durable when the engine syncs its
// log, which writes out first; a commit killed before that is one that never
// happened. A failed write is reported to the engine by the call that writes
// it out, as the write's own error (a full disk included), and the copy or
// the commit fails as it would have.

#include <cstddef>
#include <string>

namespace vantorel::hub::store {

inline constexpr size_t kGatheredWriteBytes = 1 << 20;

// The name of the layer, to open a connection through it (every file of the
// connection is then written through it: the database, its write-ahead log);
// null when it cannot be registered (the default layer then serves).
const char* GatheredWritesLayer();

// The file name to give SQLite for a database file at `path` that is to be
// written through the gathering layer: a "file:" name with the path's bytes
// escaped where a name of that form requires it. Registers the layer (over
// the default one) on first use.
std::string GatheredWritesName(const std::string& path);

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_GATHERED_WRITES_H_
