#include "platform/files/RootDirectories.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/files/RegularFileOpen.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/process/SideBySide.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Names of a path as written, "." and empty steps dropped. ".." is kept, so that "<root>/../etc"
// counts as below the root and is refused there rather than slipping past as a path of no root.
std::vector<std::string> writtenNames(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& piece : path) {
    std::string name = piece.string();
    if (name.empty() || name == ".") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// ".." lets a path name a served file while its written names lie below no root (or another one).
void refuseParentSteps(const fs::path& path) {
  for (const auto& piece : path) {
    if (piece == "..") throw std::system_error(EXDEV, std::generic_category(), "a path with \"..\" is refused");
  }
}

// Stands for a configured root that could not be opened: every operation below it refuses.
std::shared_ptr<RootDirectory> refusingRoot(const std::string& folder) {
  auto root = std::make_shared<RootDirectory>(FileDescriptor(), fs::path(folder), 0, 0);
  root->markSwapped();
  return root;
}

int openPlainly(const fs::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  return fd;
}

}  // namespace

RootDirectories& RootDirectories::shared() {
  static RootDirectories instance;
  return instance;
}

namespace {

// RootDirectory::adopt (which examines the folder) on a worker of its own, counted under the root:
// a disk that stops answering between the walk and this look must not hold the caller either.
// Nothing when it did not answer within the patience; throws what adopt throws.
std::shared_ptr<RootDirectory> adoptWithin(FileDescriptor folder, const std::string& path) {
  struct Adoption {
    FileDescriptor folder;
    std::shared_ptr<RootDirectory> root;
  };
  auto adoption = std::make_shared<Adoption>();
  adoption->folder = std::move(folder);
  const bool answered = ServedDiskCalls::shared().runWithin(path, RootDirectories::openPatience, [adoption, path] {
    adoption->root = RootDirectory::adopt(std::move(adoption->folder), path);
  });
  return answered ? adoption->root : nullptr;
}

}  // namespace

void RootDirectories::hold(const std::vector<std::string>& folders) {
  std::map<std::string, std::shared_ptr<RootDirectory>> previous;
  {
    std::lock_guard guard(lock_);
    previous = held_;
  }
  std::map<std::string, std::shared_ptr<RootDirectory>> next;
  std::map<std::string, std::shared_ptr<RootDirectory>> unopened;
  std::map<std::string, std::string> refusals;
  std::vector<PathShape::Opened> walked = openAllAlongShape(folders);
  for (std::size_t at = 0; at < folders.size(); ++at) {
    const std::string& folder = folders[at];
    PathShape::Opened opened = std::move(walked[at]);
    std::shared_ptr<RootDirectory> root;
    if (opened.opened()) {
      try {
        root = adoptWithin(std::move(opened.folder), folder);
        if (!root) opened = PathShape::Opened::notAnswering();
      } catch (const std::system_error& failure) {
        opened.error = failure.code().value();
      }
    }
    if (!root && opened.error == ETIMEDOUT) {
      // Its look did not end within the patience: a disk slow at every call, or one that stopped.
      // Held before, it stays held as the last look found it while the calls on its disk still
      // move (judged at the served disk's own patience); one whose calls stand still is refused.
      const auto kept = previous.find(folder);
      if (kept != previous.end() && !kept->second->swapped() && ServedDiskCalls::shared().answering(folder)) {
        next.emplace(folder, kept->second);
        continue;
      }
    }
    if (!root) {
      // Not held, yet refused: paths below it must not be opened plainly through whatever its
      // path names (a link put there, a folder made later that no check approved).
      unopened.emplace(folder, refusingRoot(folder));
      refusals.emplace(folder, opened.why());
      continue;
    }
    const auto kept = previous.find(folder);
    const bool same = kept != previous.end() && !kept->second->swapped() &&
                      kept->second->device() == root->device() && kept->second->inode() == root->inode();
    next.emplace(folder, same ? kept->second : std::move(root));
  }
  std::lock_guard guard(lock_);
  for (const auto& [folder, root] : held_) {
    // Let go, yet still refused: an item mapped to it a moment ago must not be opened plainly
    // through whatever its path names now.
    if (!next.contains(folder)) {
      root->markSwapped();
      released_[folder] = root;
    }
  }
  for (const auto& entry : next) released_.erase(entry.first);
  held_ = std::move(next);
  unopened_ = std::move(unopened);
  refusals_ = std::move(refusals);
}

PathShape::Opened RootDirectories::openAlongShape(const std::string& folder) {
  // Walked outside the lock, on a worker of its own counted under the root: a hung mount must
  // stall neither every request nor whoever holds the roots (the run loop among them). A walk the
  // disk holds past the patience is left to itself, and what it finds is dropped; while it is still
  // under way the folder's path does not answer, and no second walk joins it.
  struct Walk {
    PathShape shape;
    PathShape::Opened opened;
    std::atomic<bool> underWay{true};
  };
  auto walk = std::make_shared<Walk>();
  {
    std::lock_guard guard(lock_);
    const auto earlier = walks_.find(folder);
    if (earlier != walks_.end() && *earlier->second) return PathShape::Opened::notAnswering();
    walks_[folder] = std::shared_ptr<std::atomic<bool>>(walk, &walk->underWay);
    if (const auto known = shapes_.find(folder); known != shapes_.end()) walk->shape = known->second;
  }
  const bool answered = ServedDiskCalls::shared().runWithin(folder, openPatience, [walk, folder] {
    walk->opened = walk->shape.open(folder);
    walk->underWay = false;
  });
  if (!answered) return PathShape::Opened::notAnswering();
  // Another walk may have recorded meanwhile: what either one learnt stays.
  std::lock_guard guard(lock_);
  shapes_[folder].absorb(walk->shape);
  return std::move(walk->opened);
}

std::vector<PathShape::Opened> RootDirectories::openAllAlongShape(const std::vector<std::string>& folders) {
  std::vector<PathShape::Opened> opened(folders.size());
  runSideBySide(folders.size(), [&](std::size_t at) { opened[at] = openAlongShape(folders[at]); });
  return opened;
}

std::optional<std::string> RootDirectories::refusal(const std::string& folder) const {
  std::lock_guard guard(lock_);
  const auto found = refusals_.find(folder);
  if (found == refusals_.end()) return std::nullopt;
  return found->second;
}

std::optional<RootDirectories::Located> RootDirectories::locate(const fs::path& absolute) const {
  const auto names = writtenNames(absolute);
  std::optional<Located> serving;
  std::optional<Located> refusing;
  std::size_t servingDepth = 0;
  std::size_t refusingDepth = 0;
  const auto consider = [&](const std::string& folder, const std::shared_ptr<RootDirectory>& root) {
    const auto rootNames = writtenNames(folder);
    if (rootNames.size() > names.size() || !std::equal(rootNames.begin(), rootNames.end(), names.begin())) return;
    // A refusing root stands only where no root that serves contains the path: the outer root's
    // own folder at an inner root's place is reached beneath the outer root, never plainly.
    const bool refuses = root->swapped();
    std::optional<Located>& deepest = refuses ? refusing : serving;
    std::size_t& depth = refuses ? refusingDepth : servingDepth;
    if (deepest && rootNames.size() < depth) return;
    fs::path relative;
    for (std::size_t at = rootNames.size(); at < names.size(); ++at) relative /= names[at];
    deepest = Located{root, std::move(relative)};
    depth = rootNames.size();
  };
  std::lock_guard guard(lock_);
  for (const auto& [folder, root] : held_) consider(folder, root);
  for (const auto& [folder, root] : released_) consider(folder, root);
  for (const auto& [folder, root] : unopened_) consider(folder, root);
  return serving ? serving : refusing;
}

void RootDirectories::refuseFromNowOn(RootDirectory& root) const {
  const bool first = !root.swapped();
  root.markSwapped();
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard guard(lock_);
    observer = observer_;
  }
  if (first && observer) observer(root.path().string());
}

std::optional<RootDirectories::Located> RootDirectories::checkedRoot(const fs::path& absolute) const {
  // Each turn marks one more held root swapped, so this ends.
  for (;;) {
    auto located = locate(absolute);
    if (!located) return std::nullopt;
    if (located->root->swapped()) throw std::system_error(ESTALE, std::generic_category(), "root folder was swapped");
    if (located->root->stillInPlace()) return located;
    refuseFromNowOn(*located->root);
  }
}

void RootDirectories::checkInPlace(const fs::path& absolute) const { checkedRoot(absolute); }

void RootDirectories::checkRoot(const fs::path& folder) const {
  const auto names = writtenNames(folder);
  std::shared_ptr<RootDirectory> root;
  {
    std::lock_guard guard(lock_);
    for (const auto* known : {&held_, &released_, &unopened_}) {
      for (const auto& [path, candidate] : *known) {
        if (writtenNames(path) == names) root = candidate;
      }
    }
  }
  if (!root) {
    checkInPlace(folder);
    return;
  }
  if (root->stillInPlace()) return;
  refuseFromNowOn(*root);
  throw std::system_error(ESTALE, std::generic_category(), "root folder was swapped");
}

FileDescriptor RootDirectories::open(const fs::path& absolute, int flags, mode_t mode) const {
  refuseParentSteps(absolute);
  const auto located = checkedRoot(absolute);
  if (!located) return FileDescriptor(openPlainly(absolute, flags, mode));
  return located->root->openBeneath(located->relative, flags, mode);
}

FileDescriptor RootDirectories::openRegularFile(const fs::path& absolute, int extraFlags) const {
  FileDescriptor opened = open(absolute, RegularFileOpen::flags | extraFlags);
  RegularFileOpen::admit(opened.get(), "open");
  return opened;
}

RootDirectory::Parent RootDirectories::parentOf(const fs::path& absolute) const {
  refuseParentSteps(absolute);
  const auto located = checkedRoot(absolute);
  if (!located) {
    const fs::path folder = absolute.parent_path().empty() ? fs::path(".") : absolute.parent_path();
    return RootDirectory::Parent{FileDescriptor(openPlainly(folder, O_RDONLY | O_DIRECTORY, 0)),
                                 absolute.filename().string()};
  }
  return located->root->parentOf(located->relative);
}

void RootDirectories::makeFolders(const fs::path& absolute) const {
  refuseParentSteps(absolute);
  const auto located = checkedRoot(absolute);
  if (!located) {
    std::error_code error;
    fs::create_directories(absolute, error);
    if (error) throw std::system_error(error, "make folders");
    return;
  }
  located->root->makeFoldersBeneath(located->relative);
}

std::string RootDirectories::shownName(const fs::path& absolute) const {
  if (const auto located = locate(absolute)) return located->relative.empty() ? "." : located->relative.string();
  const auto names = writtenNames(absolute);
  return names.empty() ? "." : names.back();
}

void RootDirectories::onSwapped(std::function<void(const std::string& folder)> observer) {
  std::lock_guard guard(lock_);
  observer_ = std::move(observer);
}

std::vector<std::string> RootDirectories::heldFolders() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> folders;
  for (const auto& entry : held_) folders.push_back(entry.first);
  return folders;
}

}  // namespace kestrova
