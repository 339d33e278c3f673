/*
 * Copies a backup directory, which holds a data file and a manifest, into a new directory under a
 * destination, and offers two helpers that find and date backups. Before copying, both files must
 * be regular files, the manifest must parse with schema kSchema and a 64-digit hex digest, and the
 * data must hash to that digest. The copy is hashed again, the manifest is written last, and both
 * directories are synced. A destination whose resolved path falls inside the backup's state
 * directory is refused.
 */
#include "hub/backup/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "hub/backup/backup.h"
#include "hub/backup/catalogue.h"
#include "hub/store/store.h"

namespace vantorel::hub::backup {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // When the only slash is at position 0 the parent is "/" rather than an empty string, so "/a"
  // gives "/" and "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

bool Within(const std::string& path, const std::string& folder) {
  return path == folder ||
         path.starts_with(folder == "/" ? folder : folder + "/");
}

// `path` (absolute, clean) with the symbolic links of its longest existing
// part resolved; the rest, which does not exist yet, is kept as written.
Result<std::string> ResolveExisting(const std::string& path) {
  std::string existing = path;
  std::string rest;
  // Strips one trailing component per failed resolution. For "/x/new/dir" where only "/x" exists,
  // rest grows to "/dir" and then "/new/dir"; "/x" resolves to "/real/x", giving
  // "/real/x/new/dir".
  for (;;) {
    Result<std::string> resolved = files::EvalSymlinks(existing);
    if (resolved.ok()) return files::Clean(*resolved + rest);
    if (existing == "/") return resolved.status();
    rest = "/" + BaseName(existing) + rest;
    existing = Parent(existing);
  }
}

// A file of the backup: a regular file, not a link.
Status RequireRegular(const std::string& path, const std::string& backup) {
  Result<struct stat> info = files::Lstat(path);
  // Lstat does not follow links, so a link to a regular file is refused like a missing file.
  if (!info.ok() || !S_ISREG(info->st_mode)) return Error(kNotABackup + backup);
  return Status();
}

bool IsDigest(const std::string& text) {
  // Only lowercase hex is accepted, so an uppercase digest fails.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<ExportResult> ExportBackup(std::string_view backup_dir,
                                  std::string_view destination) {
  ASSIGN_OR_RETURN(std::string given, files::Absolute(backup_dir));
  // Every later path, and the state directory worked out below, comes from the link-free location.
  ASSIGN_OR_RETURN(std::string backup, files::EvalSymlinks(given));
  const std::string data = backup + "/" + store::kDataFile;
  const std::string manifest_path = backup + "/" + kManifestFile;
  RETURN_IF_ERROR(RequireRegular(data, backup));
  RETURN_IF_ERROR(RequireRegular(manifest_path, backup));

  ASSIGN_OR_RETURN(
      files::Fd manifest_fd,
      files::OpenRegular(manifest_path, O_RDONLY, 0, kNotABackup + backup));
  Cancel never;
  // Reading one byte past the limit lets an oversized manifest be refused by its length instead of
  // being truncated into something that might still parse.
  ASSIGN_OR_RETURN(std::string manifest_text,
                   files::ReadAtMost(never, manifest_fd.get(), manifest_path,
                                     kMaxManifestBytes + 1));
  Manifest manifest;
  if (manifest_text.size() > kMaxManifestBytes ||
      !json::Unmarshal(manifest_text, manifest, json::Mode::kLenient).ok() ||
      manifest.schema != kSchema || !IsDigest(manifest.sha256)) {
    return Error(kInvalidBackup);
  }
  // The original is verified before anything is created, so a damaged backup leaves no trace at
  // the destination.
  ASSIGN_OR_RETURN(std::string before, files::FileHash(data));
  if (before != manifest.sha256) return Error(kHashMismatch);

  // A backup lives in STATE/backups/ID; a copy anywhere in STATE would be
  // lost with it.
  const std::string state =
      BaseName(Parent(backup)) == kBackupsDir ? Parent(Parent(backup)) : backup;
  ASSIGN_OR_RETURN(std::string target_parent, files::Absolute(destination));
  ASSIGN_OR_RETURN(std::string resolved_parent, ResolveExisting(target_parent));
  // For the backup "/s/backups/7" the state is "/s", so "/s/x" and "/s" are both refused; a backup
  // outside a backups folder guards only itself.
  if (Within(resolved_parent, state)) {
    return Error(kExportInsideState + state);
  }

  // Directories are created on the written path only after the check on its resolved form.
  RETURN_IF_ERROR(files::MkdirAll(target_parent, 0700));
  const std::string target = target_parent + "/" + BaseName(backup);
  // A plain mkdir fails if the directory already exists, so an earlier copy is never overwritten
  // or merged into.
  if (::mkdir(target.c_str(), 0700) != 0) {
    return files::PosixError("mkdir", target, errno);
  }
  const std::string data_copy = target + "/" + store::kDataFile;
  RETURN_IF_ERROR(files::CopyToNewPrivate(data, data_copy));
  ASSIGN_OR_RETURN(std::string after, files::FileHash(data_copy));
  // The copy is compared with the manifest's digest, which equals `before` at this point.
  if (after != manifest.sha256) return Error(kExportChanged);
  RETURN_IF_ERROR(
      store::WritePrivate(target + "/" + kManifestFile, manifest_text));
  // Syncing the new directory and then its parent makes both the files' entries and the
  // directory's own entry durable.
  RETURN_IF_ERROR(files::SyncDir(target));
  RETURN_IF_ERROR(files::SyncDir(target_parent));
  return ExportResult{target, after};
}

std::string NewestBackup(const std::string& state_dir) {
  const std::string backups = state_dir + "/" + kBackupsDir;
  DIR* dir = opendir(backups.c_str());
  // A missing or unreadable backups folder gives the same "" as an empty one.
  if (dir == nullptr) return "";
  std::string newest;
  struct timespec newest_time {};
  size_t scanned = 0;
  while (struct dirent* entry = readdir(dir)) {
    // Every entry counts, "." and ".." included, and entries arrive in readdir order, so entries
    // beyond the limit are never looked at even if they are newer.
    if (++scanned > kMaxBackupsScanned) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = backups + "/" + name;
    Result<struct stat> manifest = files::Lstat(path + "/" + kManifestFile);
    // Entries that are not directories fail this lookup too, so only entries holding a regular
    // manifest are candidates.
    if (!manifest.ok() || !S_ISREG(manifest->st_mode)) continue;
    const struct timespec& t = manifest->st_mtim;
    // The first candidate is taken whatever its time. On an equal time the entry read earlier is
    // kept.
    if (newest.empty() || t.tv_sec > newest_time.tv_sec ||
        (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec)) {
      newest = path;
      newest_time = t;
    }
  }
  closedir(dir);
  return newest;
}

std::string WrittenAt(const std::string& backup_dir) {
  Result<struct stat> manifest = files::Lstat(backup_dir + "/" + kManifestFile);
  if (!manifest.ok()) return "";
  struct tm utc {};
  char at[32];
  // The formatted text is 19 characters plus the terminator, which fits in 32. A failure of either
  // call gives "".
  if (gmtime_r(&manifest->st_mtim.tv_sec, &utc) == nullptr ||
      strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &utc) == 0) {
    return "";
  }
  return at;
}

}  // namespace vantorel::hub::backup
