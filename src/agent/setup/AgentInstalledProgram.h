#pragma once

#include <filesystem>

#include "agent/setup/AgentSetupPaths.h"

namespace kestrova {

// The program the login service and the autostart entries start: a copy of the running executable
// in the support folder, <support>/bin/KestrovaAgent, so that what runs at login never depends on
// the build or download folder the tray was first started from.
class AgentInstalledProgram {
 public:
  static constexpr const char* folderName = "bin";
  static constexpr const char* fileName = "KestrovaAgent";
  // Ends the name of a copy being written, so that one a crash left behind is recognised.
  static constexpr const char* partialSuffix = ".partial";

  static std::filesystem::path pathFor(const AgentSetupPaths& paths) { return paths.support / folderName / fileName; }

  // Makes `destination` a copy of `source` with mode 0755: written to a new file in the same
  // folder, flushed and renamed over it, so the destination is at every moment either the older
  // whole copy or the new whole copy. Nothing is written when the two already hold the same bytes.
  // Partial copies an earlier crash left in the folder are removed first. Returns true when it
  // wrote. Throws std::system_error.
  static bool copy(const std::filesystem::path& source, const std::filesystem::path& destination);

  // The running executable, read through this link, which works even after its file was replaced
  // or removed.
  static constexpr const char* runningProgram = "/proc/self/exe";

  // `program` copied to pathFor(paths); the copy's path.
  static std::filesystem::path install(const AgentSetupPaths& paths,
                                       const std::filesystem::path& program = runningProgram);
};

}  // namespace kestrova
