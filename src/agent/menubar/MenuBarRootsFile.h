#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/common/SelectedRoots.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The tray's edits of roots.json (the agent's SelectedRoots document), which the agent reads from
// its own process. Two folders are the same when their standardizedFolderPath() forms are equal as
// text, so "/a/b/../c" and "/a/c/" name one folder. Every edit writes the whole list in the current
// entry form (older forms are rewritten, paths kept as they were), pretty-printed with sorted keys.
//
// The edits keep no state and take no lock: two edits that overlap can lose one of them, so callers
// run them one at a time.
struct MenuBarRootsFile {
  // Refusal of an addition: `path` (the standardized path) is missing or not a folder.
  class EditError : public std::runtime_error {
   public:
    enum class Case { notADirectory };

    static EditError notADirectory(std::string path);

    Case errorCase() const { return Case::notADirectory; }
    const std::string& path() const { return path_; }

    friend bool operator==(const EditError& left, const EditError& right) { return left.path_ == right.path_; }

   private:
    explicit EditError(std::string path);
    std::string path_;
  };

  // Makes the bookmark the agent resolves to find a folder again; may throw.
  using BookmarkMaker = std::function<Bytes(const std::filesystem::path& folder)>;

  // FolderBookmark of the folder.
  static Bytes folderBookmark(const std::filesystem::path& folder);

  // The file's new contents with `entry` first (its path in the standardized form) and every entry
  // naming the same folder dropped; the others keep their order. Absent or empty `contents` is an
  // empty list; contents that are not a roots document throw the decoding error (JsonError).
  static Bytes inserting(const SelectedRootEntry& entry, const std::optional<Bytes>& contents);
  // The file's new contents without any entry naming `path`'s folder; nothing is raised when none
  // does. Same reading rules as inserting().
  static Bytes removing(const std::string& path, const std::optional<Bytes>& contents);

  // Checks that `folder` (standardized) is a folder, else throws EditError::notADirectory before
  // touching anything; bookmarks it with `makeBookmark` (its error passes unchanged); creates the
  // roots file's folder; inserts the entry {standardized path, base64 of the bookmark} and replaces
  // the file atomically (mode 0600). Returns that entry. On any failure the file is unchanged.
  static SelectedRootEntry add(const std::filesystem::path& folder, const std::filesystem::path& rootsFile,
                               const BookmarkMaker& makeBookmark = folderBookmark);
  // Drops every entry naming `path`'s folder and replaces the file atomically. A missing file is an
  // empty list (an empty list is then written); a missing folder of the file is not created and
  // the write throws.
  static void remove(const std::string& path, const std::filesystem::path& rootsFile);
  // The standardized paths of the file's entries, in its order; a missing file lists none. A file
  // that cannot be read or decoded throws.
  static std::vector<std::string> folders(const std::filesystem::path& rootsFile);
  // The folder of `folders` (standardized paths) that is `folder` or holds it, judged on whole
  // path components of the standardized forms; none when `folder` is shared by none of them.
  static std::optional<std::string> sharedBy(const std::filesystem::path& folder, const std::vector<std::string>& folders);
};

}  // namespace kestrova
