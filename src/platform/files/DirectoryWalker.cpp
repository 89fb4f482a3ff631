#include "platform/files/DirectoryWalker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/DirectoryListing.h"

namespace kestrova {

struct DirectoryWalker::Level {
  int fd = -1;
  std::filesystem::path path;
  std::vector<std::string> components;
  std::vector<DirectoryEntry> entries;
  std::size_t nextIndex = 0;

  ~Level() {
    if (fd >= 0) ::close(fd);
  }
};

DirectoryWalker::DirectoryWalker(const std::filesystem::path& start, DirectoryReadOptions options)
    : options_(std::move(options)) {
  // Below a held served root the start is reached beneath the root (see DirectoryListing::
  // openFolder); every level below it is opened with O_NOFOLLOW from the one above.
  pushLevel(DirectoryListing::openFolder(start).release(), start, {});
}

DirectoryWalker::~DirectoryWalker() = default;

void DirectoryWalker::pushLevel(int fd, std::filesystem::path path, std::vector<std::string> components) {
  auto level = std::make_unique<Level>();
  level->fd = fd;  // owned from here on, also when reading throws
  level->path = std::move(path);
  level->components = std::move(components);
  level->entries = DirectoryListing::read(fd, options_);
  levels_.push_back(std::move(level));
}

const DirectoryWalker::Entry* DirectoryWalker::next() {
  if (descendPending_) {
    descendPending_ = false;
    Level& parent = *levels_.back();
    const int fd = ::openat(parent.fd, current_.entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      try {
        pushLevel(fd, current_.path, current_.components);
      } catch (const std::system_error&) {
        // An unreadable folder contributes nothing; pushLevel closed the descriptor.
        foldersNotRead_.push_back(current_.components);
      }
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      // Gone, or a file or link in its place since it was listed, it holds nothing; otherwise
      // what it holds is not known.
      foldersNotRead_.push_back(current_.components);
    }
  }
  while (!levels_.empty()) {
    Level& level = *levels_.back();
    if (level.nextIndex == level.entries.size()) {
      levels_.pop_back();
      continue;
    }
    DirectoryEntry& entry = level.entries[level.nextIndex++];
    current_.components = level.components;
    current_.components.push_back(entry.name);
    current_.path = level.path / entry.name;
    current_.entry = std::move(entry);
    descendPending_ = current_.entry.isDirectory() && !current_.entry.isPackage;
    return &current_;
  }
  return nullptr;
}

}  // namespace kestrova
