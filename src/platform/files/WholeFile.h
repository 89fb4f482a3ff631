#pragma once

#include <filesystem>
#include <string>

namespace kestrova {

// Reads a whole file into memory, for documents that are parsed in one piece.
class WholeFile {
 public:
  // Throws std::system_error naming the path when the file cannot be opened or read.
  static std::string read(const std::filesystem::path& path);
};

}  // namespace kestrova
