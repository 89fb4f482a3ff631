#pragma once

#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/FileDescriptor.h"
#include "platform/files/PathShape.h"
#include "platform/files/RootDirectory.h"

namespace kestrova {

// The served folders held open (RootDirectory), and file access by absolute path confined to them:
// a path below a held root is opened beneath that root's descriptor, links refused on the way, and
// only while the root's path still leads to the held folder. Where roots nest, the deepest root
// that is held and in place serves the path: an inner root that refuses (see below) does not
// shadow the outer root's own folder or file at its path, which the outer root reaches beneath
// its descriptor as the disk holds it now. A root found swapped is marked so and
// refuses everything until hold() is given that path again and opens it anew (the runtime does so
// only after its own checks have approved the folder now there); so does a root that hold() could
// not open. A root is opened along the shape its path had when first held (PathShape): a name on
// the way that was a folder then (the root's own, a folder above it, a folder on a link's target
// path) is never followed as a link later, that is a swap; a name that was a symbolic link then is
// followed to wherever it leads now (its target moved away and back, another disk mounted there,
// the link made anew or pointed elsewhere by its owner). At every walk, whatever was recorded, a
// link owned by another user than the process's or root is refused, first seen or renamed over
// one recorded, as a link where a folder was is; refusal() names it and its owner. A path below
// no root is opened as open(2) would: the confinement covers what the agent serves, nothing else.
// A path with ".." anywhere is refused (EXDEV): by its written names it may lie below no root and
// yet lead into one.
// Whoever asks for a root as such (an item of that root) asks checkRoot(): a path an outer root
// serves is no stand-in for the root refused there.
// One instance serves the process (shared()); tests may make their own. Safe from any thread.
class RootDirectories {
 public:
  static RootDirectories& shared();

  // Holds exactly `folders` (absolute, standardized), each opened along its path's shape (see
  // above), all side by side: a folder already held that the path still leads to keeps its descriptor, another one
  // is held in its place. A folder that cannot be opened (gone, unreadable, a link where a folder
  // was) is not held but refused (ESTALE) until a later hold() opens it, so nothing below it is
  // opened plainly through whatever its path names; refusal() tells why. The roots let go stay
  // known as refused (ESTALE) until held again, so a path mapped below one a moment ago is never
  // opened plainly through whatever the path names now. A folder already held whose walk does not
  // end within openPatience stays held while the calls on its disk still move (ServedDiskCalls::
  // answering at its own patience): a disk slow at every call is no folder gone. Never fails.
  void hold(const std::vector<std::string>& folders);

  // Opens `folder` (absolute, standardized) along its path's shape, as hold() does: the shape
  // recorded the first time it was walked here, recorded now (and narrowed, see PathShape) as it
  // is walked. For the checks that approve a root before it is held, and for a watch that waits
  // for a refused root's true form to be back. The walk runs on a worker of its own counted under
  // `folder` (ServedDiskCalls) and is waited for at most openPatience, not at all while an earlier
  // walk of the same folder is still under way: a path whose disk does not answer then reads as
  // PathShape::Opened::notAnswering() (ETIMEDOUT), a refusal for now.
  PathShape::Opened openAlongShape(const std::string& folder);
  // openAlongShape for each of `folders`, side by side, in their order: the caller waits one
  // patience however many of their disks hang.
  std::vector<PathShape::Opened> openAllAlongShape(const std::vector<std::string>& folders);
  static constexpr std::chrono::milliseconds openPatience{500};

  // Why the latest hold() could not open `folder` ("… was a folder and is now a symbolic link",
  // "… is a symbolic link owned by another user (uid 65534)", "No such file or directory");
  // nothing when it was held or not given.
  std::optional<std::string> refusal(const std::string& folder) const;

  struct Located {
    std::shared_ptr<RootDirectory> root;
    std::filesystem::path relative;  // empty for the root itself
  };
  // The root at or above `absolute` by names, links not resolved: the deepest held root not found
  // swapped; else, when no such root contains it, the deepest refusing one (found swapped, let go
  // or unopened); nothing when `absolute` lies below no root at all.
  std::optional<Located> locate(const std::filesystem::path& absolute) const;

  // Throws std::system_error(ESTALE) when no root held and in place serves `absolute` although a
  // root contains it by names. A held root found out of place on the way is marked swapped (the
  // observer told once) and the next root out is asked.
  void checkInPlace(const std::filesystem::path& absolute) const;

  // Throws std::system_error(ESTALE) when `folder` is itself a root known here (held, let go or
  // unopened) that is not held in place now, marking it swapped (the observer told once): the
  // outer root serving that path does not stand in for it. A folder that is no root known here is
  // checked as checkInPlace() checks it.
  void checkRoot(const std::filesystem::path& folder) const;

  // Opens `absolute` with open(2) `flags` and `mode`: beneath its root (see RootDirectory::
  // openBeneath for the refusals; ESTALE for a swapped root) or, below no held root, plainly.
  FileDescriptor open(const std::filesystem::path& absolute, int flags, mode_t mode = 0) const;

  // Opens `absolute` for reading its bytes as open() does, plus `extraFlags` (O_NOFOLLOW), without
  // waiting on a FIFO's or a device's peer (RegularFileOpen): a regular file or
  // std::system_error(EINVAL).
  FileDescriptor openRegularFile(const std::filesystem::path& absolute, int extraFlags = 0) const;

  // The folder holding `absolute`'s last name, opened beneath its root (or plainly, below no held
  // root), and that name: for *at(2) calls on the entry itself.
  RootDirectory::Parent parentOf(const std::filesystem::path& absolute) const;

  // Makes the folder `absolute` with every missing folder above it: beneath its root (see
  // RootDirectory::makeFoldersBeneath; ESTALE for a swapped root) or, below no held root, as
  // std::filesystem::create_directories would. Throws std::system_error.
  void makeFolders(const std::filesystem::path& absolute) const;

  // `absolute` as an answer or a message may show it: relative to its held root ("Docs/a.txt", "."
  // for the root itself), its last name below no held root. Never a full path of this machine.
  std::string shownName(const std::filesystem::path& absolute) const;

  // Called once per root found swapped, with its path, outside the lock.
  void onSwapped(std::function<void(const std::string& folder)> observer);

  // The held roots' paths, in path order.
  std::vector<std::string> heldFolders() const;

 private:
  // The root to reach `absolute` beneath, in place (see checkInPlace()); nothing below no root.
  std::optional<Located> checkedRoot(const std::filesystem::path& absolute) const;
  // Marks `root` swapped; tells the observer when it was not marked before.
  void refuseFromNowOn(RootDirectory& root) const;

  mutable std::mutex lock_;  // guards every field below
  std::map<std::string, std::shared_ptr<RootDirectory>> held_;
  std::map<std::string, std::shared_ptr<RootDirectory>> released_;  // marked swapped: refuse all
  std::map<std::string, std::shared_ptr<RootDirectory>> unopened_;  // no descriptor: refuse all
  // Each root's path as first held (kept for roots let go: held again, it keeps that shape).
  std::map<std::string, PathShape> shapes_;
  // Per folder, whether its last walk is still under way (shared with that walk's worker).
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> walks_;
  std::map<std::string, std::string> refusals_;  // the unopened roots: why
  std::function<void(const std::string&)> observer_;
};

}  // namespace kestrova
