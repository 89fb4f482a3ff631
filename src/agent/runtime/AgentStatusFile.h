#pragma once

#include <filesystem>
#include <ostream>

namespace kestrova {

// status.json in the state folder, as the status mode shows it.
class AgentStatusFile {
 public:
  static std::filesystem::path location(const std::filesystem::path& stateDirectory) {
    return stateDirectory / "status.json";
  }

  // Writes the file's bytes unchanged and one line feed to `out`, or, when there is no file yet,
  // "KestrovaAgent status not found at <path>" and a line feed. The file is never decoded, so a
  // damaged one is shown as it is. A file that exists but cannot be read throws std::system_error.
  static void print(const std::filesystem::path& stateDirectory, std::ostream& out);
};

}  // namespace kestrova
