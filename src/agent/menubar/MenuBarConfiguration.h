#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Where the tray finds its agent: the loopback address and port, the two token files, the roots
// file, the log folder and the agent's service label. Built once from the environment and handed
// on by value.
//
// The defaults are the setup's layout (AgentSetupPaths, with XDG_DATA_HOME and XDG_STATE_HOME
// taken from the same environment): "lan-api-token" and "roots.json" in the support folder, the
// agent's state folder "Agent" inside it holding "local-ui-token", and the setup's log folder.
// The port is the one the agent's stored command line gives it (storedAgentPort() of
// agent-config.json in the support folder), else 18783. Four variables override them:
//   KESTROVA_MENU_BAR_SUPPORT_DIR  the support folder, used as given (no trimming; empty counts);
//                                  the default state folder follows it
//   KESTROVA_MENU_BAR_STATE_DIR    the state folder, used as given
//   KESTROVA_MENU_BAR_PORT         the port: an optional sign and ASCII digits only, 1 to 65535;
//                                  it wins over the stored one
//   KESTROVA_MENU_BAR_AGENT_LABEL  the service label, when not empty (blanks kept)
// The log folder follows neither folder variable. Unusable values fall back without a message.
struct MenuBarConfiguration {
  static constexpr std::string_view defaultHost = "127.0.0.1";
  static constexpr std::int64_t defaultHTTPPort = 18783;
  static constexpr std::string_view defaultLaunchAgentLabel = "com.norrit.tovrel.agent";

  std::string agentHost{defaultHost};
  std::int64_t agentHTTPPort = defaultHTTPPort;
  std::filesystem::path lanTokenFile;
  std::filesystem::path localTokenFile;
  std::filesystem::path rootsFile;
  std::filesystem::path logDirectory;
  std::string launchAgentLabel{defaultLaunchAgentLabel};

  using Environment = std::map<std::string, std::string, std::less<>>;

  // Never fails; reads the run configuration file and nothing else.
  static MenuBarConfiguration fromEnvironment(const Environment& environment, const std::string& homeDirectory);
  // This process's environment and the user's home folder.
  static MenuBarConfiguration live();
  // This process's environment as a map (entries without "=" are skipped).
  static Environment processEnvironment();

  // The plain-HTTP port of an agent started from the run configuration in `runConfigFile`: the
  // value after its last "--lan-api-port" (as the agent's parser keeps the last). Nothing when the
  // file is missing, unreadable or of a newer version, names no port, or its value is no port
  // from 1 to 65535.
  static std::optional<std::int64_t> storedAgentPort(const std::filesystem::path& runConfigFile);

  // The port text read as a whole: an optional single "+" or "-", then one or more ASCII digits;
  // nothing for anything else or for a value outside the 64-bit signed range.
  static std::optional<std::int64_t> parseDecimal(std::string_view text);

  friend bool operator==(const MenuBarConfiguration&, const MenuBarConfiguration&) = default;
};

}  // namespace kestrova
