#include "platform/files/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {
namespace {

[[noreturn]] void failListing(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool endsWithIgnoringAsciiCase(const std::string& text, const std::string& suffix) {
  if (suffix.empty() || suffix.size() > text.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char left, char right) {
                      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                      return lower(left) == lower(right);
                    });
}

std::vector<std::string> readNames(int folderFd, const DirectoryReadOptions& options) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's stays open.
  const int duplicate = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) failListing(errno, "cannot duplicate folder descriptor");
  DIR* stream = ::fdopendir(duplicate);
  ServedDiskCalls::progressed();  // it looks at the folder (fstat)
  if (stream == nullptr) {
    const int saved = errno;
    ::close(duplicate);
    failListing(saved, "cannot read folder");
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    ServedDiskCalls::progressed();
    if (entry == nullptr) {
      const int saved = errno;
      ::closedir(stream);
      if (saved != 0) failListing(saved, "cannot read folder");
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (options.skipHidden && name.front() == '.') continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  ServedDiskCalls::progressed();  // sorting a great many names takes a while too
  return names;
}

}  // namespace

FileDescriptor DirectoryListing::openFolder(const std::filesystem::path& folder) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const std::string& text = folder.native();
  const auto& roots = RootDirectories::shared();
  if (roots.locate(folder)) {
    try {
      return roots.open(folder, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& failure) {
      failListing(failure.code().value(), "cannot open folder " + text);
    }
  }
  FileDescriptor opened(::open(text.c_str(), flags));
  if (opened.valid()) return opened;
  if (const int error = errno; error != ENAMETOOLONG) failListing(error, "cannot open folder " + text);

  // Pieces that end at a "/" and fit in PATH_MAX, the first as given (absolute or relative to the
  // working folder), every later one relative to the folder the piece before it opened.
  constexpr std::size_t longestPiece = PATH_MAX - 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.size();
    if (end - start > longestPiece) {
      end = text.rfind('/', start + longestPiece);
      if (end == std::string::npos || end <= start) failListing(ENAMETOOLONG, "cannot open folder " + text);
    }
    const std::string piece = text.substr(start, end - start);
    FileDescriptor next(::openat(opened.valid() ? opened.get() : AT_FDCWD, piece.c_str(), flags));
    if (const int error = errno; !next.valid()) failListing(error, "cannot open folder " + text);
    opened = std::move(next);
    start = end;
    while (start < text.size() && text[start] == '/') ++start;
  }
  return opened;
}

bool DirectoryListing::isPackageName(const std::string& name, const DirectoryReadOptions& options) {
  return std::any_of(options.packageSuffixes.begin(), options.packageSuffixes.end(),
                     [&](const std::string& suffix) { return endsWithIgnoringAsciiCase(name, suffix); });
}

std::vector<DirectoryEntry> DirectoryListing::read(int folderFd, const DirectoryReadOptions& options) {
  std::vector<DirectoryEntry> entries;
  for (std::string& name : readNames(folderFd, options)) {
    DirectoryEntry entry;
    entry.status = FileStatus::read(folderFd, name.c_str(), false, entry.statusError);
    ServedDiskCalls::progressed();
    entry.isPackage = entry.isDirectory() && isPackageName(name, options);
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DirectoryEntry> DirectoryListing::read(const std::filesystem::path& folder,
                                                   const DirectoryReadOptions& options) {
  // A listing below a served root counts as a call on that root's disk while it lasts, so that a
  // disk that stops answering mid-listing is told as such (ServedDiskCalls::notAnswering). It is
  // judged step by step: each name read and each status renews the mark, so a folder of many
  // entries or a slow disk answers as long as the listing moves.
  std::optional<ServedDiskCalls::Mark> underWay;
  if (const auto located = RootDirectories::shared().locate(folder)) {
    underWay.emplace(ServedDiskCalls::shared(), located->root->path().string());
  }
  const FileDescriptor opened = openFolder(folder);
  ServedDiskCalls::progressed();
  return read(opened.get(), options);
}

}  // namespace kestrova
