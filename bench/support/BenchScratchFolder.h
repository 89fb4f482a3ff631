#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace kestrova {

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
