/*
 * Runs the agent's side of the relay connection: start() checks the configuration, then builds
 * either a WebSocket bridge with a credential manager or a long-poll bridge alone. The manager and
 * the WebSocket bridge point at each other: the bridge asks the manager for its token, and the
 * manager's callbacks reconnect the bridge or hand a revoked token to the recovery. Token upkeep
 * runs on the maintenance queue. The lock covers the manager and bridge pointers, so most methods
 * copy a pointer under it and do their work after letting go.
 */
#include "agent/runtime/AgentRelayBridgeService.h"

#include <algorithm>
#include <cmath>

#include "agent/common/AgentError.h"
#include "agent/relay/AgentRelayCredentialError.h"
#include "core/relay/RelayTokenClaims.h"

namespace kestrova {

namespace {

constexpr const char* kCredentialsLogKey = "relay-credentials";

std::chrono::milliseconds milliseconds(double seconds) {
  // Rounds to the nearest millisecond instead of cutting off: 0.0296 s becomes 30 ms, where a
  // plain cast would give 29.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

// The queue is moved out of environment_, so environment_ must stay declared before
// maintenanceQueue_; afterwards the environment's own queue pointer is empty. The queue's log
// callback uses logger_ and clock_, which are also set before it.
AgentRelayBridgeService::AgentRelayBridgeService(AgentConfiguration configuration, AgentLogLimiter& logger,
                                                 const Clock& clock, Environment environment)
    : configuration_(std::move(configuration)),
      logger_(logger),
      clock_(clock),
      environment_(std::move(environment)),
      maintenanceQueue_(environment_.maintenanceQueue
                            ? std::move(environment_.maintenanceQueue)
                            : SerialQueue::withThread("com.norrit.tovrel.agent.relay-credentials",
                                                      SerialQueue::WhenDropped::discardPendingWork,
                                                      [this](const std::string& line) {
                                                        logger_.log(line, kCredentialsLogKey, clock_.now());
                                                      })) {}

AgentRelayBridgeService::~AgentRelayBridgeService() {
  // Queued maintenance calls back into the bridges: the queue goes first.
  maintenanceQueue_.reset();
  std::lock_guard guard(lock_);
  webSocketBridge_.reset();
  longPollBridge_.reset();
}

std::string AgentRelayBridgeService::localOrigin(const AgentConfiguration& configuration) {
  if (configuration.relayBridgeLocalOriginBaseURL) return *configuration.relayBridgeLocalOriginBaseURL;
  return "http://127.0.0.1:" + std::to_string(configuration.lanAPIPort);
}

void AgentRelayBridgeService::start() {
  {
    std::lock_guard guard(lock_);
    // A second call finds the bridge of the first and does nothing. The lock is released before
    // the checks below, because startWebSocket() takes it again and std::mutex is not recursive.
    if (!configuration_.relayBridgeEnabled || webSocketBridge_ || longPollBridge_) return;
  }
  if (!configuration_.relayBridgeBaseURL) throw AgentError::missingValue("--relay-bridge-base-url");
  if (!configuration_.relayBridgeTunnelID) throw AgentError::missingValue("--relay-bridge-tunnel-id");
  if (!configuration_.relayBridgeTargetDeviceID) throw AgentError::missingValue("--relay-bridge-target-device-id");
  // Without a configured origin, localOrigin() falls back to the LAN API's loopback port, which
  // this agent serves only with that API on.
  if (!configuration_.relayBridgeLocalOriginBaseURL && !configuration_.lanAPIEnabled) {
    throw AgentError::relayBridgeRequiresLocalOrigin();
  }
  const std::string origin = localOrigin(configuration_);
  if (configuration_.relayTransport == "websocket") return startWebSocket(origin);

  DirectRelayOriginBridgeConfiguration bridgeConfiguration;
  bridgeConfiguration.relayBaseURL = *configuration_.relayBridgeBaseURL;
  bridgeConfiguration.tunnelID = *configuration_.relayBridgeTunnelID;
  bridgeConfiguration.targetDeviceID = configuration_.relayBridgeTargetDeviceID->rawValue();
  bridgeConfiguration.bridgeToken = configuration_.relayBridgeToken;
  bridgeConfiguration.localOriginBaseURL = origin;
  bridgeConfiguration.pollInterval = milliseconds(configuration_.relayBridgePollInterval);
  bridgeConfiguration.requestTimeout = milliseconds(configuration_.relayBridgeRequestTimeout);
  auto bridge = std::make_shared<DirectRelayOriginBridge>(bridgeConfiguration, environment_.longPoll);
  bridge->start();
  // Stored only after start() has returned: if that throws, the service holds no bridge and a
  // later start() can try again.
  std::lock_guard guard(lock_);
  longPollBridge_ = std::move(bridge);
}

void AgentRelayBridgeService::startWebSocket(const std::string& localOriginBaseURL) {
  // An enrolment token file alone does not pass this check; a bridge token file must be named, or
  // a literal token given.
  if (!configuration_.relayBridgeTokenFile && !configuration_.relayBridgeToken) {
    throw AgentError::missingValue("--relay-bridge-token-file");
  }
  AgentRelayCredentialManager::Configuration managerConfiguration;
  managerConfiguration.relayBaseURL = *configuration_.relayBridgeBaseURL;
  managerConfiguration.tunnelID = *configuration_.relayBridgeTunnelID;
  managerConfiguration.targetDeviceID = configuration_.relayBridgeTargetDeviceID->rawValue();
  managerConfiguration.bridgeTokenFile = configuration_.relayBridgeTokenFile;
  managerConfiguration.literalBridgeToken = configuration_.relayBridgeToken;
  managerConfiguration.enrollTokenFile = configuration_.relayEnrollTokenFile;
  managerConfiguration.relayTokenTTLSeconds = relayTokenTTLSeconds;
  auto manager = std::make_shared<AgentRelayCredentialManager>(
      managerConfiguration, environment_.minter,
      [this](const std::string& message) { logger_.log(message, kCredentialsLogKey, clock_.now()); });

  DirectRelayWebSocketBridgeConfiguration bridgeConfiguration;
  bridgeConfiguration.relayBaseURL = managerConfiguration.relayBaseURL;
  bridgeConfiguration.tunnelID = managerConfiguration.tunnelID;
  bridgeConfiguration.targetDeviceID = managerConfiguration.targetDeviceID;
  bridgeConfiguration.bridgeToken = configuration_.relayBridgeToken.value_or("");
  bridgeConfiguration.localOriginBaseURL = localOriginBaseURL;
  // The configured timeout counts only above one minute: 15 s is raised to 60,000 ms, while 90 s
  // stays 90,000 ms. The long-poll bridge takes the same setting without this floor.
  bridgeConfiguration.originRequestTimeout =
      std::max(milliseconds(configuration_.relayBridgeRequestTimeout), std::chrono::milliseconds(60'000));
  bridgeConfiguration.spoolParentDirectory = configuration_.stateDirectory;
  // The provider reads only files and the manager's fixed configuration.
  auto bridge = std::make_shared<DirectRelayWebSocketBridge>(
      bridgeConfiguration, [manager] { return manager->currentBridgeToken(); }, environment_.webSocket);

  // The bridge's token provider owns the manager, so the manager's callback must not own the
  // bridge: a strong pointer here would close a cycle and neither would ever be freed. Once the
  // bridge is gone, lock() gives null and a changed token reconnects nothing.
  std::weak_ptr<DirectRelayWebSocketBridge> weakBridge = bridge;
  manager->setOnBridgeTokenChanged([weakBridge] {
    if (auto running = weakBridge.lock()) running->reconnect();
  });
  manager->setOnBridgeTokenRevoked([this] { tokenRevoked(); });
  {
    // Both pointers are set under one lock, so relayStatus() sees the pair or neither. They are
    // set before the bridge starts, so status calls find it while it connects, and before
    // scheduleCredentialMaintenance(), which does nothing without a manager.
    std::lock_guard guard(lock_);
    manager_ = manager;
    webSocketBridge_ = bridge;
  }
  bridge->start();
  scheduleCredentialMaintenance();
}

void AgentRelayBridgeService::tokenRevoked() {
  if (!environment_.recovery.reenroll) return;
  // The tunnel ID can be dereferenced because start() has thrown by now if it was missing. An
  // empty result means no new tunnel, and the agent keeps running as it is.
  const auto newTunnel = environment_.recovery.reenroll(*configuration_.relayBridgeTunnelID, clock_.now());
  if (!newTunnel) return;
  logger_.log("relay: re-enrolled as tunnel " + *newTunnel + "; restarting the agent", kCredentialsLogKey, clock_.now());
  // The tunnel ID was copied into the manager and the bridge when they were built, and
  // configuration_ is const, so nothing here can move a running bridge to the new tunnel.
  if (environment_.recovery.restartAgent) environment_.recovery.restartAgent();
}

void AgentRelayBridgeService::scheduleCredentialMaintenance() {
  std::shared_ptr<AgentRelayCredentialManager> manager = credentialManager();
  if (!manager) return;
  // The job shares ownership of the manager and takes the clock's address instead of `this`. The
  // time is read when the job runs, not when it is queued, so a wait in the queue does not make it
  // stale.
  maintenanceQueue_->async([manager, clock = &clock_] { (void)manager->maintainBridgeToken(clock->now()); });
}

std::shared_ptr<AgentRelayCredentialManager> AgentRelayBridgeService::credentialManager() const {
  std::lock_guard guard(lock_);
  return manager_;
}

std::optional<DirectRelayOriginBridgeStatus> AgentRelayBridgeService::bridgeStatus() {
  std::lock_guard guard(lock_);
  // start() creates at most one of the two bridges, so the order of these checks does not matter.
  // status() runs under the lock here and must not call back into a method that takes it.
  if (longPollBridge_) return longPollBridge_->status(true);
  if (webSocketBridge_) return webSocketBridge_->status(true);
  return std::nullopt;
}

void AgentRelayBridgeService::reconnectBridge(std::string_view reason) {
  std::shared_ptr<DirectRelayWebSocketBridge> bridge;
  {
    std::lock_guard guard(lock_);
    // The copy keeps the bridge alive through the reconnect, which runs without the lock so that
    // status calls need not wait for it.
    bridge = webSocketBridge_;
  }
  if (!bridge) return;
  logger_.log("relay bridge: reconnect (" + std::string(reason) + ")", "relay-bridge-reconnect", clock_.now());
  bridge->reconnect();
}

std::optional<DirectRelayCredentials> AgentRelayBridgeService::relayCredentials() {
  const auto manager = credentialManager();
  // Empty before start() and with the long-poll transport, which has no manager.
  if (!manager) return std::nullopt;
  return manager->relayCredentials(clock_.now());
}

AgentRelayStatus AgentRelayBridgeService::relayStatus() {
  std::shared_ptr<AgentRelayCredentialManager> manager;
  std::shared_ptr<DirectRelayWebSocketBridge> webSocket;
  std::shared_ptr<DirectRelayOriginBridge> longPoll;
  {
    std::lock_guard guard(lock_);
    manager = manager_;
    webSocket = webSocketBridge_;
    longPoll = longPollBridge_;
  }
  AgentRelayStatus status;
  if (manager && webSocket) {
    status.configured = true;
    status.connected = webSocket->isConnected();
    status.tunnelID = manager->configuration().tunnelID;
    try {
      // The expiry comes from the token itself. If the token cannot be obtained or yields no
      // claims, the field stays unset and the rest of the status is still reported.
      if (const auto claims = RelayTokenClaims::fromToken(manager->currentBridgeToken())) {
        status.bridgeTokenExpiresAt = dates::fromSecondsSince1970(static_cast<double>(claims->expiresAt));
      }
    } catch (const AgentRelayCredentialError&) {
    }
    status.lastError = manager->lastError();
    // The manager's error comes first; the bridge's is used only while disconnected, so a
    // connected bridge does not show one left from earlier.
    if (!status.lastError && !status.connected) status.lastError = webSocket->status(true).lastError;
    return status;
  }
  if (longPoll) {
    const auto bridge = longPoll->status(true);
    status.configured = true;
    // For long polling, connected means that the bridge is running.
    status.connected = bridge.running;
    status.tunnelID = bridge.tunnelID;
    status.lastError = bridge.lastError;
    return status;
  }
  // Reached when the bridge is enabled but none is stored: before start(), or after it threw on a
  // missing setting.
  if (configuration_.relayBridgeEnabled) {
    status.configured = true;
    status.tunnelID = configuration_.relayBridgeTunnelID;
    status.lastError = "relay bridge not started";
    return status;
  }
  return AgentRelayStatus::notConfigured();
}

}  // namespace kestrova
