#pragma once

#include <string>

#include "agent/setup/AgentRunConfig.h"

namespace kestrova {

// What a first-run setup leaves behind, as AgentService::install needs to know it.
struct AgentSetupResult {
  AgentRunConfig config;  // the run configuration stored when the setup returned
  std::string macDeviceID;
  std::string certificatePin;
  bool migratedFromLaunchAgent = false;  // config.source is "migrated-launch-agent"
  bool configChanged = false;            // this call wrote agent-config.json
  bool relayConfigured = false;          // config.arguments hold "--enable-relay-bridge"

  friend bool operator==(const AgentSetupResult&, const AgentSetupResult&) = default;
};

}  // namespace kestrova
