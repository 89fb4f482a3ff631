#include "platform/files/FolderMaker.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kestrova {

void FolderMaker::createWithParents(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path absolute = std::filesystem::absolute(folder).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();  // "/a/b/" -> "/a/b"
  // Walk up to the first existing ancestor, then create downwards, so each created folder gets
  // `mode` rather than the default that std::filesystem::create_directories would give.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = absolute;; current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        throw std::system_error(ENOTDIR, std::generic_category(), "cannot create folder " + current.string());
      }
      break;
    }
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot create folder " + current.string());
    missing.push_back(current);
    if (current.parent_path() == current) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create folder " + it->string());
    }
  }
}

}  // namespace kestrova
