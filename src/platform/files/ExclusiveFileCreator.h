#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace kestrova {

// Puts a whole file at a name only while no file has that name: the contents go to
// ".<name>.<UUID>.tmp" beside it, created exclusively with `mode`, flushed, and hard-linked to the
// final name, which link() refuses when the name is taken. So of several threads or processes that
// create at once exactly one file wins, and the final name never shows a partial file or a looser
// mode. The temporary name is always removed again.
class ExclusiveFileCreator {
 public:
  enum class Outcome { created, nameTaken };

  // The temporary file could not be created or filled; nothing was linked.
  struct TemporaryFileFailure : std::runtime_error {
    explicit TemporaryFileFailure(const std::filesystem::path& temporary)
        : std::runtime_error("could not write " + temporary.string()), temporaryFile(temporary) {}
    std::filesystem::path temporaryFile;
  };

  // `beforeLink` (a test seam) runs between writing and linking. nameTaken when link() found a
  // file already at the name (EEXIST and something is there); any other link failure throws
  // std::system_error with its errno (EIO when it has none). The folder must exist.
  static Outcome create(const std::filesystem::path& file, std::string_view contents, mode_t mode,
                        const std::function<void(const std::filesystem::path&)>& beforeLink = {});
};

}  // namespace kestrova
