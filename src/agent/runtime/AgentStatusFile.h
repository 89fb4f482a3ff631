#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrova {

// status.json in the state folder, as the status mode shows it.
class AgentStatusFile {
 public:
  static std::filesystem::path location(const std::filesystem::path& stateDirectory) {
    return stateDirectory / "status.json";
  }

  // Writes the file's bytes unchanged and one line feed to `out`, or, when there is no file yet,
  // "KestrovaAgent status not found at <path>" and a line feed. The file is never decoded for
  // showing, so a damaged one is shown as it is. Returns stoppedWriter() for a file that is there
  // (the sentence is not written to `out`). A file that exists but cannot be read throws
  // std::system_error.
  static std::optional<std::string> print(const std::filesystem::path& stateDirectory, std::ostream& out);

  // Nothing while the agent that wrote `contents` (the "processIdentifier" it names) holds the
  // state folder's lock, or, for a document too damaged to name one, while any agent holds it.
  // Otherwise one sentence saying that it is not running, e.g. "KestrovaAgent is not running: the
  // agent that wrote this status (pid 4242) has stopped".
  static std::optional<std::string> stoppedWriter(const std::filesystem::path& stateDirectory,
                                                  std::string_view contents);
};

}  // namespace kestrova
