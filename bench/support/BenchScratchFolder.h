#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace kestrova {

// Where an upload benchmark keeps its source file: shared memory when it has room for `bytes` four
// times over (so that no writeback of the source lands in the timings), else the temporary folder.
// Every side of a comparison reads the same source from there.
inline std::filesystem::path benchSourceFolderBase(std::uintmax_t bytes) {
  std::error_code error;
  const auto space = std::filesystem::space("/dev/shm", error);
  if (!error && space.available > 4 * bytes) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A private temporary folder for one benchmark program, removed with everything in it when the
// program ends.
class BenchScratchFolder {
 public:
  explicit BenchScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchScratchFolder(const BenchScratchFolder&) = delete;
  BenchScratchFolder& operator=(const BenchScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrova
