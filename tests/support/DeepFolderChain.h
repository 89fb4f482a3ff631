#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kestrova::testing {

// A chain of nested folders below `base` whose full path is longer than PATH_MAX, plus files in
// its deepest folder. No call that takes a whole path can reach the bottom, so the chain is built
// and removed with *at calls relative to the folder above; it is removed when the object goes
// (std::filesystem::remove_all gives up on such paths).
class DeepFolderChain {
 public:
  // `levels` folders of about 200 bytes each; throws when the result would not exceed PATH_MAX.
  DeepFolderChain(std::filesystem::path base, int levels) : base_(std::move(base)) {
    int above = openFolder(AT_FDCWD, base_.c_str());
    for (int level = 0; level < levels; ++level) {
      std::string name = "level-" + std::to_string(level) + "-";
      name.resize(200, 'x');
      if (::mkdirat(above, name.c_str(), 0755) != 0) fail("mkdirat");
      const int below = openFolder(above, name.c_str());
      ::close(above);
      above = below;
      components_.push_back(std::move(name));
    }
    deepest_ = above;
    if (path().native().size() <= PATH_MAX) throw std::logic_error("the chain does not exceed PATH_MAX");
  }
  ~DeepFolderChain() {
    ::close(deepest_);
    if (!components_.empty()) removeTreeAt(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), components_[0]);
  }
  DeepFolderChain(const DeepFolderChain&) = delete;
  DeepFolderChain& operator=(const DeepFolderChain&) = delete;

  // The folder names from `base` down, and the whole path (too long to open in one call).
  const std::vector<std::string>& components() const { return components_; }
  std::filesystem::path path() const {
    std::filesystem::path whole = base_;
    for (const auto& component : components_) whole /= component;
    return whole;
  }
  // Relative to `base`, joined by "/".
  std::string relativePath() const {
    std::string joined;
    for (const auto& component : components_) joined += (joined.empty() ? "" : "/") + component;
    return joined;
  }

  void writeFileAtBottom(const std::string& name, const std::string& contents) const {
    const int file = ::openat(deepest_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) fail("openat");
    const bool written = ::write(file, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    ::close(file);
    if (!written) fail("write");
  }
  void makeFolderAtBottom(const std::string& name) const {
    if (::mkdirat(deepest_, name.c_str(), 0755) != 0) fail("mkdirat");
  }

 private:
  [[noreturn]] static void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

  static int openFolder(int above, const char* name) {
    const int fd = ::openat(above, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("openat");
    return fd;
  }

  // Removes `name` below the open folder `parent` (closed here) with everything in it.
  static void removeTreeAt(int parent, const std::string& name) {
    if (parent < 0) return;
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder >= 0) {
      std::vector<std::pair<std::string, bool>> entries;
      if (DIR* stream = ::fdopendir(::dup(folder))) {
        while (const dirent* entry = ::readdir(stream)) {
          const std::string entryName = entry->d_name;
          if (entryName != "." && entryName != "..") entries.emplace_back(entryName, entry->d_type == DT_DIR);
        }
        ::closedir(stream);
      }
      for (const auto& [entryName, isFolder] : entries) {
        if (isFolder) {
          removeTreeAt(::dup(folder), entryName);
        } else {
          ::unlinkat(folder, entryName.c_str(), 0);
        }
      }
      ::close(folder);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    ::close(parent);
  }

  std::filesystem::path base_;
  std::vector<std::string> components_;
  int deepest_ = -1;
};

}  // namespace kestrova::testing
