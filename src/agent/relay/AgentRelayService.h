#pragma once

#include <optional>
#include <string_view>

#include "agent/relay/AgentRelayStatus.h"
#include "core/relay/DirectRelayCredentials.h"
#include "core/relay/DirectRelayOriginBridgeStatus.h"

namespace kestrova {

// The relay bridge as the runtime drives it.
class AgentRelayService {
 public:
  virtual ~AgentRelayService() = default;

  // Starts the bridge when the configuration enables it. Throws AgentError to end start-up.
  virtual void start() = 0;
  // Queues one pass of bridge-token maintenance; never throws.
  virtual void scheduleCredentialMaintenance() = 0;
  // The running bridge's status; nothing while no bridge exists.
  virtual std::optional<DirectRelayOriginBridgeStatus> bridgeStatus() = 0;
  // Drops the bridge's connection and connects again ("wake", "network-change"); nothing while no
  // bridge runs. Never throws.
  virtual void reconnectBridge(std::string_view reason) { (void)reason; }
  // The relay credentials document for a paired phone; nothing when no credential manager runs.
  // Throws AgentRelayCredentialError when none can be had.
  virtual std::optional<DirectRelayCredentials> relayCredentials() { return std::nullopt; }
  // The "relay" block of the LAN status documents.
  virtual AgentRelayStatus relayStatus() { return AgentRelayStatus::notConfigured(); }
};

}  // namespace kestrova
