#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

// Reads a whole file into memory, for documents that are parsed in one piece.
class WholeFile {
 public:
  // Throws std::system_error naming the path when the file cannot be opened or read.
  static std::string read(const std::filesystem::path& path);
  // Nothing when the file does not exist; any other failure throws as read() does.
  static std::optional<std::string> readIfExists(const std::filesystem::path& path);
};

}  // namespace kestrova
