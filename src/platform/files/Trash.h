#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/time/Date.h"

namespace kestrova {

// The user's trash in the freedesktop.org layout, so a desktop file manager lists what was put
// there and can restore it. Each trash folder holds "files" (the items under their trash names)
// and "info" (one "<trash name>.trashinfo" per item):
//
//   [Trash Info]
//   Path=<original path, percent-encoded>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
//
// An item on the file system of the home trash ($XDG_DATA_HOME/Trash) goes there, its Path
// absolute. An item on any other mount goes to that mount's own trash, its Path relative to the
// mount's top folder: "$topdir/.Trash/$uid" when "$topdir/.Trash" is a real folder (not a link)
// with the sticky bit, else "$topdir/.Trash-$uid" (made 0700 when missing, refused when it is a
// link or not the user's). When no trash of the mount can be set up, the item goes to the home
// trash all the same, its Path absolute: copied there (mode and times kept, each file synced) and
// only then removed from its place, so an item never leaves its folder without a copy in a trash.
// A copy that fails is taken back and the item stays where it was.
//
// A name already taken in the trash gets a suffix: "notes.txt", "notes 2.txt", "notes 3.txt".
// The info file is made first, exclusively, and the item follows by a rename (or a copy) that
// never replaces, so two agents (or a file manager) trashing at once never overwrite each other's
// entries.
//
// Every failure is a std::system_error carrying the errno of the failing call. When the mount's
// trash could not be set up and the home trash failed too, the error names both and carries the
// home trash's code, with the home trash's own error nested in it (std::throw_with_nested).
class Trash {
 public:
  // `homeTrash`: the home trash folder, made with its parents when missing. `uid`: whose trash
  // folders on other mounts are used.
  Trash(std::filesystem::path homeTrash, uid_t uid);
  virtual ~Trash() = default;

  // $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) of the effective user.
  static std::filesystem::path homeTrashOfCurrentUser();

  // Moves the item at `item` (a final symbolic link is moved itself, never followed) into the
  // trash of its file system and answers where it now lies. `deletedAt` dates the info file.
  // Every step on the item goes by `item` as given, so "/proc/self/fd/<folder>/<name>" keeps them
  // in a folder the caller holds open; the info file records the item's real path.
  virtual std::filesystem::path moveToTrash(const std::filesystem::path& item, Date deletedAt);

  // The highest folder above `folder` (or `folder` itself) on the same device, walking up by
  // names from its real path: the mount's top folder.
  static std::filesystem::path topDirectory(const std::filesystem::path& folder);

  // The contents of an info file. `path` is percent-encoded byte by byte, keeping only ASCII
  // letters, digits, "-", "_", ".", "~" and "/".
  static std::string trashInfo(std::string_view path, Date deletedAt);
  static std::string percentEncoded(std::string_view path);

  // The trash name of the n-th attempt: the name itself for 1, else " <n>" before the last
  // extension ("a.tar.gz" -> "a.tar 2.gz"; a leading dot is no extension).
  static std::string candidateName(const std::string& name, int attempt);

  const std::filesystem::path& homeTrash() const { return homeTrash_; }

 protected:
  // Seams over the file system, so tests can stand in a mount whose trash cannot be made or a
  // rename that crosses devices.
  // The device `path` lies on, or its nearest existing folder above when it does not exist yet.
  virtual dev_t deviceOf(const std::filesystem::path& path) const;
  // The trash folder of the mount whose top folder is `topDirectory`, set up when missing.
  virtual std::filesystem::path trashOfMount(const std::filesystem::path& topDirectory) const;
  // A rename that never replaces (ExclusiveRename): false when `to` exists; throws otherwise.
  virtual bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const;

 private:
  std::filesystem::path moveInto(const std::filesystem::path& trash, const std::filesystem::path& item,
                                 const std::string& infoPath, Date deletedAt) const;
  enum class Placement { nameTaken, renamed, copied };
  // Renames the item to `destination`, or copies it there, synced, when the rename crosses file
  // systems (the original then still has to go); nameTaken, with the item left alone, when
  // something is already at `destination`. A failed copy is taken back.
  Placement placeInTrash(const std::filesystem::path& item, const std::filesystem::path& destination) const;

  const std::filesystem::path homeTrash_;
  const uid_t uid_;
};

}  // namespace kestrova
