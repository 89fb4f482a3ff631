#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/setup/AgentSetupPaths.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// agent-config.json: the agent's stored command line. {"arguments": [...], "source": "setup" or
// "migrated-launch-agent", "version": 1}; all three keys are required on reading, others ignored.
struct AgentRunConfig {
  static constexpr std::int64_t kCurrentVersion = 1;

  std::int64_t version = kCurrentVersion;
  std::vector<std::string> arguments;  // without the program path
  std::string source;

  // Pretty-printed, keys sorted, "/" bare, no trailing line feed; written through
  // AgentSetup::writePrivate (mode 0600, atomic). Arguments that carry
  // "--lan-api-mac-private-key-base64" are refused with AgentSetupError::privateKeyInArguments:
  // the file would keep a private key in the clear. Throws std::system_error on a write failure.
  void write(const std::filesystem::path& file) const;

  // Throws std::system_error when the file cannot be read and JsonError (naming the file) when it
  // is not a run configuration. The version is not judged here.
  static AgentRunConfig read(const std::filesystem::path& file);

  // The argument list with "--run-config" expanded. Only the first "--run-config" counts: it is
  // removed, and so is the argument after it when that one does not begin with "--", which then
  // names the file (else <support>/agent-config.json). The result is the file's arguments
  // followed by the remaining ones. Without "--run-config" the list comes back unchanged and no
  // file is read. Read and decode failures pass unchanged; a version above 1 throws
  // AgentSetupError::unsupportedConfigVersion.
  static std::vector<std::string> expand(const std::vector<std::string>& arguments, const AgentSetupPaths& paths);

  friend bool operator==(const AgentRunConfig&, const AgentRunConfig&) = default;
};

JsonValue encodeJson(const AgentRunConfig& config, const JsonFormat& format);
AgentRunConfig decodeJson(const JsonReader& reader, JsonTag<AgentRunConfig>);

}  // namespace kestrova
