#pragma once

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// Which names on the way to a folder are symbolic links, as they were when first seen, and the
// folder opened along that shape. The path's names, and the names of every link's target on the
// way, are walked one at a time from "/" (openat with O_PATH | O_NOFOLLOW), so what is decided on
// is the very entry then stepped into: nothing can change between the check and the open.
//
// A name seen first as a folder stays one: found a symbolic link later, it is refused (ELOOP), as
// someone able to write in the folder above it would otherwise lead the walk anywhere. A name seen
// first as a link is the user's choice of a road: it is followed wherever it leads now, made anew
// or pointed elsewhere (by an owner allowed below), and the names of a new target are recorded as
// first seen. A real folder in a link's place is walked as a folder and counts as one from then
// on, so a link put back later is refused. A name recorded is never forgotten; a missing one ends
// the walk (ENOENT).
//
// Whatever was recorded, a link is followed only when it is owned (its own inode, as the walk holds
// it) by this process's user or by root: anyone else able to write in a folder on the way could
// otherwise lead the walk anywhere, at first sight as well as by renaming a link of their own over
// one recorded as a link. Such a link is refused (EACCES) and leaves the record of its name as it
// was (nothing, a folder or a link), by which a link of the user's own put there later is judged.
// The kernel's guard against others' links in shared folders never applies here, as the walk
// reads links itself.
//
// Names are recorded by the absolute path they were reached at, links resolved (a ".." steps back
// along the folders walked, as the kernel does). Not thread-safe: one owner walks.
class PathShape {
 public:
  enum class Kind { folder, link };

  struct Opened {
    FileDescriptor folder;  // the folder, opened O_RDONLY | O_DIRECTORY; invalid on failure
    int error = 0;          // else: ENOENT, ENOTDIR, EACCES, ELOOP, ...
    // With ELOOP for a name recorded a folder and found a link, or with EACCES for a link of
    // another owner: that name, as reached.
    std::string changedName;
    // With EACCES for a link of another owner: the link's owner.
    std::optional<uid_t> linkOwner;

    bool opened() const { return folder.valid(); }
    // A walk given up on because the disk did not answer it in time (ETIMEDOUT).
    static Opened notAnswering() {
      Opened opened;
      opened.error = ETIMEDOUT;
      return opened;
    }
    // The failure in words for a log line: which name changed, which link has another owner (and
    // who), or the errno's text.
    std::string why() const;
  };

  // Follows the links of this process's effective user and of root.
  PathShape();
  // Follows the links of `ownUser` and of root.
  explicit PathShape(uid_t ownUser) : ownUser_(ownUser) {}

  // Opens the folder at `path` (absolute) along the recorded shape, recording names seen first.
  // A relative path is EINVAL. Never throws for the walk's own failures.
  Opened open(const std::filesystem::path& path);

  // What `name` (an absolute path as walked) was recorded as; nothing when never seen.
  std::optional<Kind> kindOf(const std::string& name) const;

  // Takes in what another copy of this shape recorded since it was taken (walked apart, say):
  // names it saw first, and names it found folders where links were.
  void absorb(const PathShape& walked);

 private:
  uid_t ownUser_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace kestrova
