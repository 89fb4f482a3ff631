#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/index/IndexDiskEntry.h"
#include "agent/index/IndexExclusions.h"
#include "agent/index/IndexListing.h"
#include "agent/index/IndexRootContext.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

// What a look at a served disk made on a thread of its own found: nothing when the disk did not
// answer in time (see IndexDisk::entryWithin).
struct IndexDiskLook {
  bool answered = false;
  std::optional<IndexDiskEntry> entry;
};

struct IndexDiskOptions {
  // Directory name endings (compared ignoring ASCII letter case, for example ".photoslibrary") that
  // make a directory a package. None by default: no directory is a package unless a setting says so.
  std::vector<std::string> packageSuffixes;
  // Receives one "index: ..." line per entry skipped because its name is not valid UTF-8 (such a
  // name cannot travel in JSON). Unset: the agent's log under the key "index".
  std::function<void(const std::string& line)> log;
};

// The index's only reader of directories. Stateless; safe on any thread (callers hold their own
// locks). Below a held served root (RootDirectories) every path is reached beneath the root's
// descriptor, so a link on the way or a root swapped for a link never lets the index record what
// lies outside. Links are never followed, and only directories and regular files are entries: hidden
// names (a leading "."), names that are not valid UTF-8, other file types and excluded names are
// left out silently (the UTF-8 case with a log line).
class IndexDisk {
 public:
  // The entries of the directory at `path` (inside `root`), in directory order, at any depth (see
  // DirectoryListing::openFolder). `missing` when the path is gone or not a directory (ENOENT,
  // ENOTDIR, or a link on the way below the root),
  // `rootAway` when its held root refuses it (ESTALE: swapped, let go or never opened),
  // `unreadable` for any other open failure, and `cutShort` when reading the entries fails
  // part-way: readdir failing, or the examination (statx) of an entry failing for any reason but
  // the entry being gone (ENOENT, which only drops that entry). A listing is therefore either the
  // folder's whole content or none of it. Both failures carry their errno.
  // Renews the calling thread's innermost mark (ServedDiskCalls::progressed) as each call on the
  // disk ends: the open, each entry read and each entry examined.
  static IndexListing list(const std::string& path, const IndexRootContext& root, const IndexExclusions& exclusions,
                           const IndexDiskOptions& options = {});

  // Whether the directory at `path` opens for listing now, by the road list() takes (beneath its
  // held root, if any): for a served folder, whether it can be held and read again.
  static bool opens(const std::string& path);

  // The entry for the single object at `path` whose last component is `name`, by the same rules;
  // nothing when it does not qualify or cannot be examined.
  static std::optional<IndexDiskEntry> entry(std::string_view name, const std::string& path,
                                             const IndexRootContext& root, const IndexExclusions& exclusions,
                                             const IndexDiskOptions& options = {});

  // The calls above wait as long as the disk does. Where the caller must go on whatever the disk
  // does (it holds folder locks others wait on, or answers a phone), these run the call on a thread
  // of its own marked under `root.path` (ServedDiskCalls), and wait for it at most `patience`: not
  // at all when a call on that root has stood still (made no progress) longer than that already.
  // The call left behind goes on alone and its finding is dropped; the root counts as not answering
  // meanwhile.
  static IndexDiskLook entryWithin(std::string_view name, const std::string& path, const IndexRootContext& root,
                                   const IndexExclusions& exclusions,
                                   std::chrono::milliseconds patience = ServedDiskCalls::defaultPatience);
  // The device and inode of the object at `path` (lstat, not following a link) inside the served
  // root `root` (its path), for a caller holding the index's lock: made by that root's own looker
  // thread, waited for at most `patience`, and not at all while a call on the root has stood still
  // longer than that. Nothing when there is no such object or the disk did not answer
  // (`answered` tells which). Cheap: the looker thread is started once per root and kept.
  struct Identity {
    bool answered = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> deviceAndInode;
  };
  // Short: every writer of the index, and a stop, waits for a look made under its lock.
  static constexpr std::chrono::milliseconds lockedLookPatience{250};
  static Identity identityWithin(const std::string& root, const std::string& path,
                                 std::chrono::milliseconds patience = lockedLookPatience);
  // opens(root) by the same road; false when it did not answer in time.
  static bool opensWithin(const std::string& root, std::chrono::milliseconds patience = ServedDiskCalls::defaultPatience);

  // Where the object named by `fileKey` lives now. Always nothing on Linux: turning an inode into a
  // path needs privileges the agent does not have (open_by_handle_at). A move therefore shows as a
  // move only when both of its folders are reconciled together; otherwise it is a deletion plus a
  // creation until the destination folder is listed.
  static std::optional<std::string> currentPath(std::string_view fileKey, const IndexRootContext& root);

  // Whether a directory called `name` is a package: its name has an inner "." (not at the end) and
  // ends with one of `packageSuffixes`.
  static bool isPackage(std::string_view name, const std::vector<std::string>& packageSuffixes);
};

}  // namespace kestrova
