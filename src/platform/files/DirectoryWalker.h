#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/DirectoryEntry.h"

namespace kestrova {

// Depth-first walk of the tree below a folder (the folder itself is not an entry). Each level is
// read with DirectoryListing, so names come in byte order within a folder, and a folder comes
// right before its contents. Symbolic links are never followed, packages never entered, and each
// subfolder is opened relative to its parent's descriptor with O_NOFOLLOW, so a folder swapped for
// a link during the walk is not entered either. A subfolder that cannot be opened or read adds no
// entries and does not stop the walk; unless it was gone (or replaced by something else than a
// folder) by then, it is among foldersNotRead(), since its content is unknown rather than none.
// One descriptor stays open per level being walked.
class DirectoryWalker {
 public:
  struct Entry {
    std::vector<std::string> components;  // path below the start folder, one name per level
    std::filesystem::path path;           // the start folder joined with the components
    DirectoryEntry entry;
  };

  // Opens the start folder as DirectoryListing::openFolder does (following links there, except
  // below a held served root). Throws std::system_error when it cannot be opened or read.
  DirectoryWalker(const std::filesystem::path& start, DirectoryReadOptions options);
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // The next entry, or nullptr when the walk is over. The entry stays valid until the next call.
  const Entry* next();

  // Keeps the walk out of the folder that next() returned last.
  void skipDescendants() { descendPending_ = false; }

  // The subfolders (their components below the start) the walk met so far but could not read: the
  // open failed for another reason than the folder being gone, or reading its entries failed
  // part-way. In the order met.
  const std::vector<std::vector<std::string>>& foldersNotRead() const { return foldersNotRead_; }

 private:
  struct Level;

  void pushLevel(int fd, std::filesystem::path path, std::vector<std::string> components);

  DirectoryReadOptions options_;
  std::vector<std::unique_ptr<Level>> levels_;
  Entry current_;
  bool descendPending_ = false;
  std::vector<std::vector<std::string>> foldersNotRead_;
};

}  // namespace kestrova
