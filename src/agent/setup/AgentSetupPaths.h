#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

// Where the setup's files lie. The support folder is $XDG_DATA_HOME/Kestrova (by default
// <home>/.local/share/Kestrova) and the log folder $XDG_STATE_HOME/Kestrova (by default
// <home>/.local/state/Kestrova); inside the support folder the layout is fixed:
//   Agent/                      the agent's state folder ("--state-dir")
//   TLS/lan-api.p12             the HTTPS identity, and lan-api.p12.password beside it
//   relay/tunnel-id, relay/enroll-token, relay/bridge-token, relay/.enroll.lock
//   agent-config.json           the run configuration (AgentRunConfig)
//   mac-device-id, lan-api-token, roots.json, paired-devices.json
// The paths not given a member here are formed where they are used, with exactly these names.
struct AgentSetupPaths {
  std::filesystem::path support;
  std::filesystem::path home;
  std::filesystem::path logs;

  std::filesystem::path p12File() const { return support / "TLS" / "lan-api.p12"; }
  std::filesystem::path p12PasswordFile() const { return support / "TLS" / "lan-api.p12.password"; }
  std::filesystem::path relayTunnelIDFile() const { return support / "relay" / "tunnel-id"; }
  std::filesystem::path relayEnrollTokenFile() const { return support / "relay" / "enroll-token"; }
  std::filesystem::path relayBridgeTokenFile() const { return support / "relay" / "bridge-token"; }
  // The property list of an older script-installed agent; never present on this platform, but
  // the setup looks for it where that agent kept it.
  std::filesystem::path legacyLaunchAgentPlist() const {
    return home / "Library" / "LaunchAgents" / "com.norrit.tovrel.agent.plist";
  }

  // The paths for `homeDirectory`, with the data and state folders from the environment.
  static AgentSetupPaths standard(const std::string& homeDirectory);
  // The same from explicit values: an absent, empty or relative folder falls back to its default
  // under the home folder, as the XDG base-directory rules say.
  static AgentSetupPaths make(const std::string& homeDirectory, const std::optional<std::string>& dataHome,
                              const std::optional<std::string>& stateHome);

  // $HOME, or the password database's entry for this user when $HOME is unset or empty.
  static std::string userHomeDirectory();

  friend bool operator==(const AgentSetupPaths&, const AgentSetupPaths&) = default;
};

}  // namespace kestrova
