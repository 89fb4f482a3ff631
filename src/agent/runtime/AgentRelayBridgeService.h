#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/common/AgentLogLimiter.h"
#include "agent/common/SerialQueue.h"
#include "agent/relay/AgentRelayCredentialManager.h"
#include "agent/relay/AgentRelayRevocationRecovery.h"
#include "agent/relay/AgentRelayService.h"
#include "agent/runtime/AgentConfiguration.h"
#include "core/relay/DirectRelayOriginBridge.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "platform/time/Clock.h"

namespace kestrova {

// What the relay bridge service is given besides the configuration; empty members take the real
// thing.
struct AgentRelayBridgeServiceEnvironment {
  AgentRelayRevocationRecovery recovery;
  std::shared_ptr<AgentRelayTokenMinter> minter;  // none: the relay service's token endpoint
  std::unique_ptr<SerialQueue> maintenanceQueue;  // none: a thread of the service's own
  DirectRelayWebSocketBridge::Environment webSocket;
  DirectRelayOriginBridge::Environment longPoll;
};

// The relay bridge the runtime starts with "--enable-relay-bridge": with "--relay-transport
// websocket" a WebSocket bridge whose token comes from the bridge-token file (read at every
// connection attempt), else the literal token, plus the credential manager that enrols, renews the
// bridge token on the serial queue "com.norrit.tovrel.agent.relay-credentials" and mints relay
// tokens for phones; with any other transport the long-poll bridge with the literal token and no
// manager. Both bridges live as long as the service. A stored new bridge token restarts a running
// WebSocket bridge; a revoked one goes to the recovery, and a re-enrolment to a new tunnel restarts
// the agent. Thread-safe.
class AgentRelayBridgeService final : public AgentRelayService {
 public:
  static constexpr std::int64_t relayTokenTTLSeconds = 604'800;

  using Environment = AgentRelayBridgeServiceEnvironment;

  AgentRelayBridgeService(AgentConfiguration configuration, AgentLogLimiter& logger, const Clock& clock,
                          Environment environment = {});
  ~AgentRelayBridgeService() override;

  // Nothing unless the relay bridge is enabled and no bridge exists. Throws AgentError, in this
  // order: missingValue for "--relay-bridge-base-url", "--relay-bridge-tunnel-id",
  // "--relay-bridge-target-device-id"; relayBridgeRequiresLocalOrigin without a local origin and
  // with the LAN API off; for WebSocket, missingValue "--relay-bridge-token-file" without a token
  // file or a literal token.
  void start() override;
  void scheduleCredentialMaintenance() override;
  std::optional<DirectRelayOriginBridgeStatus> bridgeStatus() override;
  // Logs "relay bridge: reconnect (<reason>)" under "relay-bridge-reconnect" and restarts a running
  // WebSocket bridge; the long-poll bridge is never reconnected.
  void reconnectBridge(std::string_view reason) override;
  std::optional<DirectRelayCredentials> relayCredentials() override;
  AgentRelayStatus relayStatus() override;

  // The manager while the WebSocket transport runs; for tests and benchmarks.
  std::shared_ptr<AgentRelayCredentialManager> credentialManager() const;

  // "http://127.0.0.1:<LAN port>" unless a local origin is configured.
  static std::string localOrigin(const AgentConfiguration& configuration);

 private:
  void startWebSocket(const std::string& localOriginBaseURL);
  void tokenRevoked();

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  Environment environment_;
  std::unique_ptr<SerialQueue> maintenanceQueue_;

  mutable std::mutex lock_;
  std::shared_ptr<AgentRelayCredentialManager> manager_;
  std::shared_ptr<DirectRelayWebSocketBridge> webSocketBridge_;
  std::shared_ptr<DirectRelayOriginBridge> longPollBridge_;
};

}  // namespace kestrova
