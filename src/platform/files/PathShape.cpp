/*
 * Walks an absolute path name by name, resolving symbolic links itself, and remembers whether each
 * name it reached was a folder or a link. open keeps a queue of names still to walk beside a stack
 * of the folders walked so far; a link's target goes to the front of the queue. The record in
 * kinds_ outlives a walk, so an earlier open decides what a later one accepts, and absorb merges
 * the record of a copy that walked apart.
 */
#include "platform/files/PathShape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// As the kernel allows on one resolution: a longer chain is a loop, or near enough.
constexpr int kMostLinksOnTheWay = 40;

int openatStep(int folder, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::deque<std::string> namesOf(const fs::path& path) {
  std::deque<std::string> names;
  // relative_path drops the leading "/", and a trailing slash yields an empty piece, dropped
  // below. ".." stays in the list, because only the walk knows which folder it steps back from.
  for (const auto& piece : path.relative_path()) {
    std::string name = piece.string();
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> linkText(int linkFd) {
  std::string text(256, '\0');
  for (;;) {
    // The empty name reads the very link the descriptor holds, with no second lookup by name.
    const ssize_t length = ::readlinkat(linkFd, "", text.data(), text.size());
    if (length < 0) return std::nullopt;
    // A text that fills the buffer exactly may have been cut short, so only a shorter one is
    // taken: 256 bytes in a buffer of 256 are read again with 512.
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

PathShape::Opened failed(int error, std::string changedName = {}) {
  PathShape::Opened result;
  result.error = error;
  result.changedName = std::move(changedName);
  return result;
}

}  // namespace

PathShape::PathShape() : ownUser_(::geteuid()) {}

std::string PathShape::Opened::why() const {
  if (opened()) return {};
  // Asked before changedName alone, since a link of another owner sets both.
  if (linkOwner) {
    return changedName + " is a symbolic link owned by another user (uid " + std::to_string(*linkOwner) + ")";
  }
  if (!changedName.empty()) return changedName + " was a folder and is now a symbolic link";
  if (error == ETIMEDOUT) return "its disk does not answer";
  return std::strerror(error);
}

std::optional<PathShape::Kind> PathShape::kindOf(const std::string& name) const {
  const auto found = kinds_.find(name);
  if (found == kinds_.end()) return std::nullopt;
  return found->second;
}

void PathShape::absorb(const PathShape& walked) {
  for (const auto& [name, kind] : walked.kinds_) {
    const auto [known, first] = kinds_.try_emplace(name, kind);
    // A folder wins over a link, whichever side recorded it; a link never turns a recorded folder
    // back.
    if (!first && kind == Kind::folder) known->second = Kind::folder;
  }
}

PathShape::Opened PathShape::open(const fs::path& path) {
  if (!path.is_absolute()) return failed(EINVAL);
  std::deque<std::string> pending = namesOf(path);
  // The folders walked so far, from "/": each one's descriptor and name.
  std::vector<FileDescriptor> folders;
  // Holds one entry fewer than folders, as "/" has no name: at "/a/b" there are three descriptors
  // and two names.
  std::vector<std::string> names;
  folders.emplace_back(openatStep(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!folders.back().valid()) return failed(errno);
  int linksFollowed = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // At "/" there is nothing to step back from, so ".." stays there and folders never becomes
      // empty.
      if (!names.empty()) {
        names.pop_back();
        folders.pop_back();
      }
      continue;
    }
    std::string reached;
    for (const auto& step : names) reached += "/" + step;
    reached += "/" + name;

    FileDescriptor entry(openatStep(folders.back().get(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (!entry.valid()) return failed(errno);
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return failed(errno);

    if (S_ISDIR(info.st_mode)) {
      kinds_[reached] = Kind::folder;
      folders.push_back(std::move(entry));
      names.push_back(name);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) return failed(ENOTDIR);
    // Judged by the link held now, not by what was recorded at this name: a rename puts another's
    // link where the user's was.
    if (info.st_uid != ownUser_ && info.st_uid != 0) {
      Opened refused = failed(EACCES, reached);
      refused.linkOwner = info.st_uid;
      return refused;
    }
    const auto known = kinds_.find(reached);
    if (known != kinds_.end() && known->second == Kind::folder) return failed(ELOOP, reached);
    kinds_[reached] = Kind::link;
    if (++linksFollowed > kMostLinksOnTheWay) return failed(ELOOP);
    const std::optional<std::string> text = linkText(entry.get());
    if (!text) return failed(errno);
    if (text->empty()) return failed(ENOENT);  // as the kernel answers for an empty link
    const fs::path target(*text);
    if (target.is_absolute()) {
      folders.resize(1);
      names.clear();
    }
    std::deque<std::string> targetNames = namesOf(target);
    // Put before the names still waiting, so the rest of the path is walked from where the link
    // leads. With "/a/l" pointing to "../b" and "c" left, the queue becomes "..", "b", "c" and the
    // walk ends at "/b/c". The link itself was not pushed, so a relative target starts from the
    // folder that holds it.
    pending.insert(pending.begin(), targetNames.begin(), targetNames.end());
  }
  // The walk's descriptors are O_PATH and cannot be read from; opening "." through the last one
  // gives a readable descriptor of the same folder without looking up its name again.
  FileDescriptor folder(openatStep(folders.back().get(), ".", O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return failed(errno);
  Opened result;
  result.folder = std::move(folder);
  return result;
}

}  // namespace kestrova
