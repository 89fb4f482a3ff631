#pragma once

#include <filesystem>
#include <vector>

#include "platform/files/DirectoryEntry.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

// One level of a folder: its entries ("." and ".." never among them) in ascending byte order of
// their names, each with its own status read by statx relative to the open folder, so a folder
// renamed meanwhile cannot redirect the reads. A failed status is reported in the entry, not thrown.
class DirectoryListing {
 public:
  // Opens `folder` for reading its entries, as open(2) with O_DIRECTORY would (links on the way are
  // followed), at any length: a path longer than PATH_MAX is opened piece by piece, each piece with
  // openat relative to the folder opened before it, so depth is never limited by PATH_MAX.
  // Below a held served root (RootDirectories) it is opened beneath the root's descriptor instead:
  // a link on the way is ELOOP and a root swapped since it was resolved ESTALE, so no listing of a
  // served folder ever reads what lies outside it.
  // Throws std::system_error carrying open's errno (ENOENT, ENOTDIR, EACCES, ...).
  static FileDescriptor openFolder(const std::filesystem::path& folder);

  // Throws std::system_error when the folder cannot be opened or read. Below a held served root the
  // listing counts as a call on that root's disk while it lasts (ServedDiskCalls::shared(), under
  // the root's path), renewed at each step (the open, each name read, each status).
  static std::vector<DirectoryEntry> read(const std::filesystem::path& folder, const DirectoryReadOptions& options);
  // The same over a folder already open; `folderFd` stays open and owned by the caller. Marks
  // nothing of its own: each step renews the calling thread's innermost mark, if it holds one
  // (ServedDiskCalls::progressed).
  static std::vector<DirectoryEntry> read(int folderFd, const DirectoryReadOptions& options);

  // Whether a folder named `name` counts as a package under `options`.
  static bool isPackageName(const std::string& name, const DirectoryReadOptions& options);
};

}  // namespace kestrova
