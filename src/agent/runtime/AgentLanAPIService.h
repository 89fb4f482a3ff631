#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/monitors/AgentDiskSpaceMonitor.h"
#include "agent/runtime/AgentIndexRuntimeStarter.h"
#include "agent/runtime/AgentLanService.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/common/SelectedRootAccessStatus.h"
#include "agent/files/UploadLockTable.h"
#include "agent/pairing/LanLocalControlService.h"
#include "agent/pairing/LanPairingService.h"
#include "core/pairing/DirectEndpointList.h"
#include "agent/server/LanAPIRuntimeStatus.h"
#include "core/relay/DirectRelayCredentials.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanOriginRoots.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/setup/AgentUPnPNetwork.h"
#include "agent/v3/LanV3Dispatcher.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/transport/DirectLanEncryptedResponseConfig.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"

namespace kestrova {

class AgentLocalControl;
class AgentPairingCoordinator;
class AgentUPnPPortMapper;
class LanFileRoutes;
class UploadLockTable;
class LanRouteTable;
class LanStatusDocuments;
class LanStatusSnapshotCache;
class LanV3Handoff;

// What the runtime lends the LAN service. Every callable may be called from the server's client
// threads, concurrently with the tick.
struct AgentLanAPIServiceInputs {
  // The roots as the runtime assembles them (command line, then roots.json); throws when roots.json
  // cannot be read. Used at start when the first scan is not deferred.
  std::function<std::vector<std::string>()> selectedRoots;
  // The roots the runtime serves right now (empty before the background resolution ends).
  std::function<std::vector<std::string>()> activeRoots;
  // The access statuses of roots.json's entries, for the local overview.
  std::function<std::vector<SelectedRootAccessStatus>()> rootAccessStatuses;
  // Power, relay and port-mapping facts for the v2 status document; the service adds the build.
  std::function<LanAPIRuntimeStatus()> runtimeStatus;
  // The relay credentials document for "/kestrova/v2/relay-credentials": nothing when no relay
  // credential manager runs (404); throws when none can be had (503). Empty: the route answers 404.
  std::function<std::optional<DirectRelayCredentials>()> relayCredentials;
  // The cache the runtime's export writes through; none: one of the service's own over the
  // snapshot folder.
  std::shared_ptr<ProviderSnapshotCache> snapshotCache;
  // None: writes are never held back for low disk and the status documents report no disk facts.
  std::shared_ptr<AgentDiskSpaceMonitor> diskSpaceMonitor;
  // Builds the V3 dispatcher over an attached index; none: no V3 route is served.
  LanV3DispatcherFactory makeV3Dispatcher;
  // The lock table the V3 dispatcher's uploads use, which the path-based uploads share; none: a
  // table of the service's own.
  std::shared_ptr<UploadLockTable> uploadLocks;
  // Told of a served folder the index cannot follow now (AgentIndexRuntimeStarter::Options), from
  // the index's threads or the tick's: the runtime looks at its roots again soon. Never waits.
  std::function<void(const std::filesystem::path& root)> lookAtRootAgain;
  // Test seams.
  AgentIndexRuntimeStarter::RuntimeFactory indexRuntimeFactory;
  // Where the port mapper finds the router; none: the SSDP group on the LAN.
  std::shared_ptr<AgentUPnPNetwork> portMappingNetwork;
  std::optional<std::string> buildCommit;  // the status document's "gitCommit"
};

// The agent's LAN API as the runtime owns it: start() turns the configuration into a listening LAN
// file server with its keys, sealing settings, request log, replay guard and route table, then
// starts the folder index over the served roots. Start-up fails with AgentError::missingValue
// naming the first option a configuration lacks, in this order: "--lan-api-token-file" (before any
// key file is touched), then "--lan-api-https-port", "--lan-api-tls-identity-p12",
// "--lan-api-tls-identity-password" (after the key files exist), then
// "--lan-api-encrypted-session-id", "--lan-api-mac-device-id", "--lan-api-recipient-device-id",
// "--lan-api-recipient-public-key-base64". A key that cannot be had only switches off what needs it
// and is logged. A listener that cannot start fails start-up and no server is kept.
//
// With a device registry the agreement key comes from "lan-api-mac-agreement.json" in the state
// folder, created once. The loopback control channel answers with the token of "local-ui-token"
// (none when that file cannot be had, which is logged); with HTTPS the endpoint list is served.
// With a registry, the identity key and the agreement key a pairing coordinator issues
// invitations to the tray and answers the pair route (its lines logged under "pairing"); without
// one the pair route answers 404 and the tray's pairing routes 409. The server lives until the
// service is destroyed; there is no stop or restart. The relay credentials come from the runtime's
// input. The legacy file routes serve contents from the served roots (from the index once one is
// attached, from the snapshot before), sealed answers bounded by lanAPISealedContentMaxBytes; their
// changing routes answer 404.
//
// With "--upnp-port-mapping" and HTTPS a port mapper keeps the HTTPS port mapped on the router (its
// lines logged under "upnp"); its public endpoint joins those of invitations and the endpoint
// list. Without HTTPS the option is ignored and that is logged under "upnp-disabled".
class AgentLanAPIService final : public AgentLanService {
 public:
  static constexpr std::string_view replayLogFileName = "paired-request-nonces.log";
  static constexpr std::string_view statusFileName = "status.json";
  static constexpr double listenerProbeIntervalSeconds = 300;
  static constexpr double heartbeatProbeTimeoutSeconds = 1;
  // How long a stopping process waits for the requests still being answered once their
  // connections are cut (LanFileAPIServer::endServing): well short of the 2 s that a whole stop
  // may take. One cut short leaves what a crash would, which every change is made to survive.
  static constexpr std::chrono::milliseconds requestPatienceAtExit{500};

  AgentLanAPIService(AgentConfiguration configuration, AgentLogLimiter& logger, const Clock& clock,
                     AgentLanAPIServiceInputs inputs);
  ~AgentLanAPIService() override;
  AgentLanAPIService(const AgentLanAPIService&) = delete;
  AgentLanAPIService& operator=(const AgentLanAPIService&) = delete;

  // AgentLanService. start() does nothing when the LAN API is off or a server already runs.
  void start(bool deferRootAccess) override;
  std::optional<AgentLanAPIStatus> status() override;
  void revalidateListenersIfNeeded(Date now) override;
  std::optional<AgentListenerRevalidation> revalidateListeners(double probeTimeoutSeconds) override;
  void publishRoots(const std::vector<std::string>& roots) override;
  void tickIndex() override;
  void handleIndexWake() override;
  void requestIndexStop() override;
  std::optional<AgentIndexStatus> indexStatus() override;
  std::optional<AgentIndexWork> indexWork() override;
  void releaseIndexHeapTop() override;
  std::optional<AgentUPnPStatus> portMappingStatus() const override;
  void requestPortMappingMaintenance(std::string_view trigger, bool force) override;
  void installSnapshotRefresh(SnapshotRefresh refresh) override;

  // The running server; none before a successful start().
  std::shared_ptr<LanFileAPIServer> server() const;
  // The public half of the Mac identity key the server signs with; none without a server or key.
  std::optional<Bytes> macIdentityPublicKey() const;

  // The start-up's separate decisions, each from the configuration alone.
  // Bearer tokens are required without a registry, and with one only when bearer is allowed.
  static bool bearerTokenRequired(const AgentConfiguration& configuration);
  static std::optional<LanFileAPIServerTLSConfig> tlsConfig(const AgentConfiguration& configuration);
  static std::optional<DirectLanEncryptedResponseConfig> encryptedResponseConfig(
      const AgentConfiguration& configuration, const std::optional<P256PrivateKey>& agreementKey);

 private:
  class IndexAttachment;
  struct StartSettings;
  struct RequestSecurity;

  // start()'s steps, in the order it takes them. startSettings() throws the configuration's
  // mistakes, creates the key files and publishes the roots to the origin routes on the way.
  StartSettings startSettings(bool deferRootAccess);
  RequestSecurity requestSecurity(const StartSettings& settings);
  std::shared_ptr<LanFileAPIServer> makeServer(const StartSettings& settings, const RequestSecurity& security);
  std::shared_ptr<LanV3Handoff> makeV3Handoff(const StartSettings& settings, const RequestSecurity& security);
  std::shared_ptr<LanStatusDocuments> makeStatusDocuments(const StartSettings& settings,
                                                          const std::weak_ptr<LanFileAPIServer>& server,
                                                          const std::shared_ptr<LanV3Handoff>& v3,
                                                          const std::shared_ptr<LanStatusSnapshotCache>& statusFacts);
  std::shared_ptr<LanRouteTable> makeRouteTable(const StartSettings& settings, const RequestSecurity& security,
                                                const std::shared_ptr<LanStatusDocuments>& documents,
                                                const std::shared_ptr<LanV3Handoff>& v3,
                                                const std::shared_ptr<LanStatusSnapshotCache>& statusFacts,
                                                const std::shared_ptr<ProviderSnapshotCache>& snapshotCache,
                                                const std::shared_ptr<LanLocalControlService>& localControl,
                                                const std::shared_ptr<LanPairingService>& pairing,
                                                const std::shared_ptr<AgentUPnPPortMapper>& mapper);
  // None unless mapping is switched on and there is HTTPS.
  std::shared_ptr<AgentUPnPPortMapper> makePortMapper(const StartSettings& settings);
  std::shared_ptr<LanFileRoutes> makeFileRoutes(const StartSettings& settings, const RequestSecurity& security,
                                                const std::shared_ptr<LanV3Handoff>& v3,
                                                const std::shared_ptr<LanStatusSnapshotCache>& statusFacts,
                                                const std::shared_ptr<ProviderSnapshotCache>& snapshotCache);
  // None unless there is a registry file, an identity key and an agreement key.
  std::shared_ptr<AgentPairingCoordinator> makePairingCoordinator(const StartSettings& settings,
                                                                  const std::shared_ptr<AgentUPnPPortMapper>& mapper);
  // None when the token cannot be had.
  std::shared_ptr<AgentLocalControl> makeLocalControl(const StartSettings& settings,
                                                      const std::weak_ptr<LanFileAPIServer>& server,
                                                      const std::weak_ptr<LanStatusDocuments>& documents,
                                                      const std::shared_ptr<ProviderSnapshotCache>& cache,
                                                      const std::shared_ptr<AgentPairingCoordinator>& pairing);
  // None without HTTPS.
  std::function<std::optional<DirectEndpointList>()> endpointListProvider(
      const StartSettings& settings, const std::shared_ptr<AgentUPnPPortMapper>& mapper);
  // The mapper's public endpoints; none without a mapper.
  static std::function<std::vector<std::string>()> upnpPublicEndpointsProvider(
      const std::shared_ptr<AgentUPnPPortMapper>& mapper);
  // Publishes a started server to the observers; answers the index attachment it now owns.
  IndexAttachment* keepStartedServer(const std::shared_ptr<LanFileAPIServer>& server,
                                     const std::shared_ptr<LanStatusDocuments>& documents,
                                     const std::shared_ptr<LanV3Handoff>& v3,
                                     const std::optional<P256PrivateKey>& identityKey,
                                     const std::shared_ptr<AgentUPnPPortMapper>& mapper);

  std::optional<P256PrivateKey> macIdentityKey();
  std::optional<P256PrivateKey> macAgreementPrivateKey();
  LanAPIRuntimeStatus runtimeStatus() const;
  void log(std::string_view message, std::string_view key);
  static std::vector<std::filesystem::path> pathsOf(const std::vector<std::string>& roots);

  const AgentConfiguration configuration_;
  AgentLogLimiter& logger_;
  const Clock& clock_;
  const AgentLanAPIServiceInputs inputs_;
  LanAPIAgentBuildPayload build_;

  std::mutex refreshLock_;  // guards the refresh below
  SnapshotRefresh refresh_;

  LanOriginRoots originRoots_;
  AgentIndexRuntimeStarter indexStarter_;

  // Written once by start() on the start-up task; read by the tick and the observers after it.
  mutable std::mutex serverLock_;
  std::shared_ptr<LanFileAPIServer> server_;
  std::shared_ptr<LanStatusDocuments> documents_;
  std::shared_ptr<LanV3Handoff> v3_;
  std::unique_ptr<IndexAttachment> attachment_;
  std::optional<Bytes> macIdentityPublicKey_;
  std::shared_ptr<AgentUPnPPortMapper> portMapper_;
};

}  // namespace kestrova
