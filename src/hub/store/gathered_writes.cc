/*
 * Registers a file-system layer over the engine's default one that gathers contiguous writes in
 * one buffer per file and passes them down in large pieces. Every call whose answer could depend
 * on the file's bytes or locks (read, truncate, sync, size, lock, unlock, file control, fetch)
 * first writes out what was gathered. Because of that, the layer below has the full contents
 * before it answers. GatheredWritesName builds the URI that opens a path through this layer,
 * falling back to the plain path when URIs or the layer are unavailable.
 */
#include "hub/store/gathered_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vantorel::hub::store {
namespace {

constexpr char kLayerName[] = "vantorel-gathered";

// Register stores the default layer in pAppData, and each forwarding call goes through it.
sqlite3_vfs* Under(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// The file as the engine holds it; the file of the layer below follows it in
// the same allocation (the layer's szOsFile covers both).
struct GatheredFile {
  // Must stay the first member: Of casts the engine's sqlite3_file pointer straight to this
  // struct.
  sqlite3_file base;
  sqlite3_file* under;
  char* buffer;      // kGatheredWriteBytes, made on the first write
  size_t used;       // bytes gathered
  sqlite3_int64 at;  // file offset of buffer[0]
};

// The default layer writes at most 128 KiB less one byte per call (it cuts
// the length to 17 bits): what was gathered goes out in pieces of whole 4 KiB
// pages below that.
constexpr size_t kPieceBytes = 0x1f000;

// Writes in order and stops at the first failing piece. For example, 300000 bytes go out as 126976
// at `offset`, 126976 at offset+126976, and 46048 at offset+253952.
int WritePieces(sqlite3_file* under, const char* data, size_t size,
                sqlite3_int64 offset) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < size && rc == SQLITE_OK;) {
    const size_t n = std::min(kPieceBytes, size - done);
    rc = under->pMethods->xWrite(under, data + done, static_cast<int>(n),
                                 offset + static_cast<sqlite3_int64>(done));
    done += n;
  }
  return rc;
}

// With nothing gathered the loop in WritePieces does not run, so this returns SQLITE_OK. The
// buffer counts as empty afterwards whatever the result, and the status is passed to the caller.
int WriteOut(GatheredFile* f) {
  const int rc = WritePieces(f->under, f->buffer, f->used, f->at);
  f->used = 0;
  return rc;
}

GatheredFile* Of(sqlite3_file* file) {
  return reinterpret_cast<GatheredFile*>(file);
}

// Writes out first, then closes the file below even if that write failed. It returns the write's
// error in preference to the close's, and the buffer is freed either way.
int Close(sqlite3_file* file) {
  GatheredFile* f = Of(file);
  const int written = WriteOut(f);
  const int closed = f->under->pMethods->xClose(f->under);
  std::free(f->buffer);
  f->buffer = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xRead(f->under, out, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount,
          sqlite3_int64 offset) {
  GatheredFile* f = Of(file);
  const auto size = static_cast<size_t>(amount);
  // A write joins the buffer only when it starts exactly where the gathered bytes end and still
  // fits. For example, with `at` 8192 and `used` 4096, a write at 12288 is appended, while one at
  // 20480 writes out the buffer first.
  if (f->used > 0 && offset == f->at + static_cast<sqlite3_int64>(f->used) &&
      f->used + size <= kGatheredWriteBytes) {
    std::memcpy(f->buffer + f->used, data, size);
    f->used += size;
    return SQLITE_OK;
  }
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  // Writes of a piece or more skip the buffer and go out directly, after what was gathered; this
  // keeps the order of bytes on disk the same as the order of the calls.
  if (size >= kPieceBytes) {
    return WritePieces(f->under, static_cast<const char*>(data), size, offset);
  }
  // Allocated on the first gathered write and kept, reused, until Close frees it.
  if (f->buffer == nullptr) {
    f->buffer = static_cast<char*>(std::malloc(kGatheredWriteBytes));
    // Without a buffer the write goes through as it came.
    if (f->buffer == nullptr) {
      return f->under->pMethods->xWrite(f->under, data, amount, offset);
    }
  }
  // Starts a new gathering run at this write's offset.
  std::memcpy(f->buffer, data, size);
  f->used = size;
  f->at = offset;
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xTruncate(f->under, size);
}

int Sync(sqlite3_file* file, int flags) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xSync(f->under, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xFileSize(f->under, size);
}

int Lock(sqlite3_file* file, int level) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xLock(f->under, level);
}

int Unlock(sqlite3_file* file, int level) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xUnlock(f->under, level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xCheckReservedLock(f->under, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  GatheredFile* f = Of(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->under->pMethods->xFileControl(f->under, op, arg);
}

// Sector size and device traits describe the file below, not its contents, so nothing needs
// writing out.
int SectorSize(sqlite3_file* file) {
  GatheredFile* f = Of(file);
  return f->under->pMethods->xSectorSize(f->under);
}

int DeviceCharacteristics(sqlite3_file* file) {
  GatheredFile* f = Of(file);
  return f->under->pMethods->xDeviceCharacteristics(f->under);
}

// Shared memory (the index of the write-ahead log) is passed on: the engine
// writes it in place, never through the file's writes.
int ShmMap(sqlite3_file* file, int region, int size, int extend,
           void volatile** out) {
  GatheredFile* f = Of(file);
  // Shared memory needs version 2 of the methods below; an older file reports the matching I/O
  // error instead.
  if (f->under->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return f->under->pMethods->xShmMap(f->under, region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  GatheredFile* f = Of(file);
  if (f->under->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return f->under->pMethods->xShmLock(f->under, offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
  GatheredFile* f = Of(file);
  if (f->under->pMethods->iVersion >= 2) {
    f->under->pMethods->xShmBarrier(f->under);
  }
}

int ShmUnmap(sqlite3_file* file, int remove) {
  GatheredFile* f = Of(file);
  // With no shared memory below there is nothing to unmap.
  if (f->under->pMethods->iVersion < 2) return SQLITE_OK;
  return f->under->pMethods->xShmUnmap(f->under, remove);
}

// Mapped pages show the file: what was gathered is written out first.
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  GatheredFile* f = Of(file);
  *out = nullptr;
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  // Below version 3 there is no memory mapping. `*out` stays null, which tells the engine to read
  // the page instead.
  if (f->under->pMethods->iVersion < 3) return SQLITE_OK;
  return f->under->pMethods->xFetch(f->under, offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  GatheredFile* f = Of(file);
  if (f->under->pMethods->iVersion < 3) return SQLITE_OK;
  return f->under->pMethods->xUnfetch(f->under, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// The file below sits right after this struct in the engine's allocation, which szOsFile in
// Register sizes for both. Fields are set before the open so that a failed open leaves no stale
// pointers.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
         int* out_flags) {
  GatheredFile* f = Of(file);
  f->under = reinterpret_cast<sqlite3_file*>(f + 1);
  f->buffer = nullptr;
  f->used = 0;
  f->at = 0;
  f->base.pMethods = nullptr;
  sqlite3_vfs* under = Under(vfs);
  const int rc = under->xOpen(under, name, f->under, flags, out_flags);
  // The engine closes only files whose methods are set.
  if (rc == SQLITE_OK && f->under->pMethods != nullptr) {
    // Only after a successful open do this layer's methods take over.
    f->base.pMethods = &kMethods;
  } else if (f->under->pMethods != nullptr) {
    // The engine will not call Close on this file while its methods are null, so a file below that
    // a failed open left with methods is closed here.
    f->under->pMethods->xClose(f->under);
  }
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return Under(vfs)->xDelete(Under(vfs), name, sync_dir);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Under(vfs)->xAccess(Under(vfs), name, flags, out);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Under(vfs)->xFullPathname(Under(vfs), name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Under(vfs)->xDlOpen(Under(vfs), name);
}

void DlError(sqlite3_vfs* vfs, int size, char* out) {
  Under(vfs)->xDlError(Under(vfs), size, out);
}

void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Under(vfs)->xDlSym(Under(vfs), handle, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* handle) {
  Under(vfs)->xDlClose(Under(vfs), handle);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Under(vfs)->xRandomness(Under(vfs), size, out);
}

int Sleep(sqlite3_vfs* vfs, int micros) {
  return Under(vfs)->xSleep(Under(vfs), micros);
}

int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return Under(vfs)->xCurrentTime(Under(vfs), out);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return Under(vfs)->xGetLastError(Under(vfs), size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return Under(vfs)->xCurrentTimeInt64(Under(vfs), out);
}

// Registers the layer once per process, on top of the default layer and without making it the
// default (second argument 0). With no default layer nothing is registered, and the lookups below
// find no layer.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (under == nullptr) return;
    static sqlite3_vfs layer{};
    // Version 2 of the layer structure ends at xCurrentTimeInt64, the last method set here.
    layer.iVersion = 2;
    // Each file needs room for this layer's state plus the state of the file below it.
    layer.szOsFile = static_cast<int>(sizeof(GatheredFile)) + under->szOsFile;
    layer.mxPathname = under->mxPathname;
    layer.zName = kLayerName;
    layer.pAppData = under;
    layer.xOpen = Open;
    layer.xDelete = Delete;
    layer.xAccess = Access;
    layer.xFullPathname = FullPathname;
    layer.xDlOpen = DlOpen;
    layer.xDlError = DlError;
    layer.xDlSym = DlSym;
    layer.xDlClose = DlClose;
    layer.xRandomness = Randomness;
    layer.xSleep = Sleep;
    layer.xCurrentTime = CurrentTime;
    layer.xGetLastError = GetLastError;
    layer.xCurrentTimeInt64 = CurrentTimeInt64;
    (void)sqlite3_vfs_register(&layer, 0);
  });
}

}  // namespace

// The name can be used for opening only if registration found a default layer; otherwise null.
const char* GatheredWritesLayer() {
  Register();
  return sqlite3_vfs_find(kLayerName) != nullptr ? kLayerName : nullptr;
}

std::string GatheredWritesName(const std::string& path) {
  Register();
  // Without names of this form, or without a default layer to build on, the
  // plain path: written page by page.
  if (sqlite3_compileoption_used("SQLITE_USE_URI") == 0 ||
      sqlite3_vfs_find(kLayerName) == nullptr) {
    return path;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  // Percent-encodes every byte other than letters, digits and / . - _ ~ as % and two upper-case
  // hex digits. For example, "/a b" becomes "file:/a%20b" before the vfs parameter is added.
  for (const unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "?vfs=";
  out += kLayerName;
  return out;
}

}  // namespace vantorel::hub::store
