#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"

namespace kestrova {

// The setup's stateless operations.
class AgentSetup {
 public:
  // The agent's command line for a fresh setup: 31 fixed elements (mode, folders, LAN API, TLS
  // identity, device identifier, pin), then "--provider-snapshot-max-depth" n when `maxDepth` is
  // set, "--prevent-idle-sleep" or "--allow-idle-sleep", "--upnp-port-mapping" when asked, and one
  // "--lan-api-public-endpoint" pair per endpoint. Folder paths end in "/".
  static std::vector<std::string> arguments(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                            const std::string& macDeviceID, const std::string& pin);

  // The 13 elements appended once the Mac is enrolled with the relay service.
  static std::vector<std::string> relayArguments(const AgentSetupPaths& paths, const std::string& relayBaseURL,
                                                 const std::string& tunnelID, const std::string& macDeviceID);

  // The arguments of an older script-installed agent, taken from its property list's
  // "ProgramArguments" without the program path. Absent when the file cannot be read or parsed
  // (XML property lists only), when "ProgramArguments" is not a list of at least two texts, when
  // no element is "--run", or when the list carries a raw private key (which must not move into
  // agent-config.json). Never throws.
  static std::optional<std::vector<std::string>> legacyArguments(const std::filesystem::path& plist);

  // Writes a setup file: missing parent folders are created with mode 0700, then the file is
  // replaced through AtomicFile with mode 0600 (temporary file ".<name>.<UUID>"). A failure throws
  // std::system_error naming the file and never leaves a temporary file or a partial destination
  // behind.
  static void writePrivate(std::string_view bytes, const std::filesystem::path& destination);

  // The first non-empty line of a UTF-8 file with blanks trimmed; absent when the file cannot be
  // read, is not UTF-8, or that line is blank.
  static std::optional<std::string> readFirstLine(const std::filesystem::path& file);

  // `count` bytes from the system's secure generator as 2 x count lowercase hex digits. Throws
  // std::runtime_error if the generator fails.
  static std::string randomHex(std::size_t count);
};

}  // namespace kestrova
