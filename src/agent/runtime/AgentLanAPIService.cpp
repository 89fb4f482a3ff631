/*
 * Assembles the agent's LAN API from configuration and injected inputs, and keeps the running
 * result. start() first settles keys, TLS, roots and sealing, then builds the request security,
 * the server, the status documents, the V3 handoff and the routes, and keeps them only after the
 * server has started. The index comes last, through the starter, which hands it to the V3 handoff.
 * Later calls refresh roots, probe listeners, drive the index or ask for port mapping, mostly on
 * pointers copied under serverLock_ so that slow work runs outside it. Request callbacks read
 * changing state, such as roots, index and refresh function, at the time of the call.
 */
#include "agent/runtime/AgentLanAPIService.h"

#include <utility>

#include <unistd.h>

#include "agent/common/AgentError.h"
#include "agent/files/LanFileRoutes.h"
#include "agent/pairing/AgentEndpointCalculator.h"
#include "agent/pairing/AgentLocalControl.h"
#include "agent/pairing/AgentPairingCoordinator.h"
#include "agent/pairing/MacAgreementKeyStore.h"
#include "agent/runtime/AgentIndexAttachment.h"
#include "agent/runtime/AgentVersion.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/server/LanServiceRoutes.h"
#include "agent/server/LanSnapshotRoutes.h"
#include "agent/server/LanStatusDocuments.h"
#include "agent/server/LanStatusSnapshotCache.h"
#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPSystemNetwork.h"
#include "agent/v3/LanV3Handoff.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "platform/network/InterfaceAddresses.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {

// Hands the index the starter builds to the V3 routes.
class AgentLanAPIService::IndexAttachment final : public AgentIndexAttachment {
 public:
  // The handoff is shared rather than borrowed: the starter may hand over a new index at every
  // rebuild, and the object receiving it must exist as long as this attachment does.
  explicit IndexAttachment(std::shared_ptr<LanV3Handoff> v3) : v3_(std::move(v3)) {}
  void setItemIndex(std::shared_ptr<AgentItemIndex> index) override { v3_->setItemIndex(std::move(index)); }

 private:
  const std::shared_ptr<LanV3Handoff> v3_;
};

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Puts "; " between texts, for a log line: {"a", "b"} becomes "a; b", and an empty list an empty
// string. The separator depends on what has been collected so far, so empty texts at the front
// leave no mark: {"", "b"} becomes "b".
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& text : texts) {
    if (!all.empty()) all += "; ";
    all += text;
  }
  return all;
}

// Options::from knows the configuration alone, so the callback that asks for another look at a
// root is added here from the inputs.
AgentIndexRuntimeStarter::Options indexStarterOptions(const AgentConfiguration& configuration,
                                                      const AgentLanAPIServiceInputs& inputs) {
  auto options = AgentIndexRuntimeStarter::Options::from(configuration);
  options.lookAtRootAgain = inputs.lookAtRootAgain;
  return options;
}

}  // namespace

// The initializers of build_ and indexStarter_ read the members configuration_ and inputs_, since
// the parameters have been moved from by then. Members are initialized in the order the class
// declares them, so those two must stay declared ahead of the members that read them.
AgentLanAPIService::AgentLanAPIService(AgentConfiguration configuration, AgentLogLimiter& logger, const Clock& clock,
                                       AgentLanAPIServiceInputs inputs)
    : configuration_(std::move(configuration)),
      logger_(logger),
      clock_(clock),
      inputs_(std::move(inputs)),
      build_(LanAPIAgentBuildPayload::fromValues(agentVersion(), std::nullopt, inputs_.buildCommit)),
      indexStarter_(indexStarterOptions(configuration_, inputs_), logger, clock, inputs_.indexRuntimeFactory) {}

// The starter is stopped before serverLock_ is taken, so a stop that takes time does not hold up
// callers that want only the server pointer.
AgentLanAPIService::~AgentLanAPIService() {
  // The index goes before the server whose V3 routes read it.
  indexStarter_.stop();
  std::lock_guard guard(serverLock_);
  // A stopping process does not wait for a phone's change that a hung disk holds: the change's
  // staging stays for the phone's retry, and the server that the change's thread still uses is
  // left to the process end, never destroyed under it.
  if (server_ && ExitMemory::leaving() && !server_->endServing(requestPatienceAtExit)) ExitMemory::leave(server_);
  server_.reset();
  portMapper_.reset();
}

// Without a device registry the token is the one way in that this rule knows, so it is required.
// With a registry it is required only when bearer access is allowed beside it: registry set and
// bearer off gives false, registry set and bearer on gives true. startSettings refuses to start
// when this is true and no token is configured.
bool AgentLanAPIService::bearerTokenRequired(const AgentConfiguration& configuration) {
  return !configuration.lanAPIDeviceRegistryFile || configuration.lanAPIAllowBearer;
}

// The HTTPS port is the switch. Without it the result is empty and the server gets no TLS
// settings; with it both the identity file and its password must be present, and the exception
// names the first option found missing. The certificate fingerprint is passed on as configured,
// set or not.
std::optional<LanFileAPIServerTLSConfig> AgentLanAPIService::tlsConfig(const AgentConfiguration& configuration) {
  if (!configuration.lanAPIHTTPSPort) {
    // An identity or a password without a port is refused instead of ignored, so that someone who
    // meant to turn HTTPS on does not end up with plain HTTP unnoticed.
    if (configuration.lanAPITLSIdentityPKCS12File || configuration.lanAPITLSIdentityPassword) {
      throw AgentError::missingValue("--lan-api-https-port");
    }
    return std::nullopt;
  }
  if (!configuration.lanAPITLSIdentityPKCS12File) throw AgentError::missingValue("--lan-api-tls-identity-p12");
  if (!configuration.lanAPITLSIdentityPassword) throw AgentError::missingValue("--lan-api-tls-identity-password");
  // The file is only imported when the HTTPS listener starts.
  return LanFileAPIServerTLSConfig{*configuration.lanAPIHTTPSPort, *configuration.lanAPITLSIdentityPKCS12File,
                                   *configuration.lanAPITLSIdentityPassword, configuration.lanAPITLSCertificateSHA256};
}

// Chooses between two ways of sealing responses. A configured session ID selects a single phone
// described wholly by options; without one, a device registry plus an agreement key gives a base
// configuration for registered phones. Neither gives an empty result, and half a single-phone
// setup throws, naming the missing option.
std::optional<DirectLanEncryptedResponseConfig> AgentLanAPIService::encryptedResponseConfig(
    const AgentConfiguration& configuration, const std::optional<P256PrivateKey>& agreementKey) {
  const auto& registry = configuration.lanAPIDeviceRegistryFile;
  if (!configuration.lanAPIEncryptedSessionID) {
    // Recipient options make sense only with a session ID, so finding them alone is an error. The
    // Mac device ID is different: beside a registry it is valid without a session, because the
    // registry configuration below uses it as this computer's ID.
    if (configuration.lanAPIRecipientDeviceID || configuration.lanAPIRecipientPublicKeyRawRepresentation ||
        (configuration.lanAPIMacDeviceID && !registry)) {
      throw AgentError::missingValue("--lan-api-encrypted-session-id");
    }
    // An agreement key that could not be loaded therefore leaves registry mode without sealing
    // settings instead of failing the start.
    if (!registry || !agreementKey) return std::nullopt;
    return DirectLanEncryptedResponseConfig::registryBase(
        configuration.lanAPIMacDeviceID.value_or(configuration.cloudKitOriginDeviceID),
        agreementKey->rawRepresentation(), configuration.lanAPIRequiresEncryptedTransport);
  }
  // From here on the agreementKey parameter plays no part; the private key passed on is the
  // configured raw value, which may be unset.
  if (!configuration.lanAPIMacDeviceID) throw AgentError::missingValue("--lan-api-mac-device-id");
  if (!configuration.lanAPIRecipientDeviceID) throw AgentError::missingValue("--lan-api-recipient-device-id");
  if (!configuration.lanAPIRecipientPublicKeyRawRepresentation) {
    throw AgentError::missingValue("--lan-api-recipient-public-key-base64");
  }
  // One statically configured phone: everything comes from the options.
  return DirectLanEncryptedResponseConfig(
      DirectTransportSessionID(*configuration.lanAPIEncryptedSessionID), *configuration.lanAPIMacDeviceID,
      *configuration.lanAPIRecipientDeviceID, *configuration.lanAPIRecipientPublicKeyRawRepresentation,
      configuration.lanAPIRecipientAgreementPublicKeyRawRepresentation,
      configuration.lanAPIMacPrivateKeyRawRepresentation, configuration.lanAPIRequiresEncryptedTransport);
}

// A configured file wins over the default name in the state directory. Failure is logged and
// answered with an empty result, so the server still starts; besides the unsigned responses,
// makePairingCoordinator then returns no coordinator.
std::optional<P256PrivateKey> AgentLanAPIService::macIdentityKey() {
  const auto file = configuration_.lanAPIMacIdentityKeyFile.value_or(configuration_.stateDirectory /
                                                                      MacIdentityKeyStore::defaultFileName);
  MacIdentityKeyStore::Options options;
  options.clock = &clock_;
  try {
    return MacIdentityKeyStore::loadOrCreate(file, options);
  } catch (const std::exception& error) {
    log(std::string("this computer's identity key unavailable, responses stay unsigned (envelope v1): ") + error.what(),
        "mac-identity-key-failed");
    return std::nullopt;
  }
}

// A key given in the configuration takes precedence, and one that cannot be parsed ends the
// search: the stored key is not used in its place. The store is consulted only when a device
// registry is configured, so an agent without one gets no key file from here.
std::optional<P256PrivateKey> AgentLanAPIService::macAgreementPrivateKey() {
  if (configuration_.lanAPIMacPrivateKeyRawRepresentation) {
    try {
      return P256PrivateKey::fromRawRepresentation(*configuration_.lanAPIMacPrivateKeyRawRepresentation);
    } catch (const std::exception&) {
      return std::nullopt;  // bytes that are no key simply leave the agent without one
    }
  }
  if (!configuration_.lanAPIDeviceRegistryFile) return std::nullopt;
  MacAgreementKeyStore::Options options;
  options.clock = &clock_;
  try {
    return MacAgreementKeyStore::loadOrCreate(configuration_.stateDirectory / MacAgreementKeyStore::defaultFileName,
                                              options);
  } catch (const std::exception& error) {
    log(std::string("this computer's agreement key unavailable, encrypted transport and pairing disabled: ") + error.what(),
        "mac-agreement-key-failed");
    return std::nullopt;
  }
}

// Takes the message first and the key second, while several components report through callbacks
// with the key first. The lambdas that pass those on swap the two; both are string views, so the
// compiler would not notice a mix-up.
void AgentLanAPIService::log(std::string_view message, std::string_view key) {
  logger_.log(message, key, clock_.now());
}

// The build payload is set after the provider has answered, so it replaces whatever the provider
// put there. Without a provider the other fields keep their defaults.
LanAPIRuntimeStatus AgentLanAPIService::runtimeStatus() const {
  LanAPIRuntimeStatus status;
  if (inputs_.runtimeStatus) status = inputs_.runtimeStatus();
  status.agent = build_;
  return status;
}

std::vector<std::filesystem::path> AgentLanAPIService::pathsOf(const std::vector<std::string>& roots) {
  return {roots.begin(), roots.end()};
}

// May be called before or after start(): the snapshot route copies the function under the same
// lock at each request, so a replacement applies from the next request on. Installing an empty
// function makes the route answer that refresh is unavailable.
void AgentLanAPIService::installSnapshotRefresh(SnapshotRefresh refresh) {
  std::lock_guard guard(refreshLock_);
  refresh_ = std::move(refresh);
}

// What start-up decides from the configuration before it builds anything.
struct AgentLanAPIService::StartSettings {
  // Empty when no token is configured, which startSettings lets through only when
  // bearerTokenRequired is false.
  std::string token;
  std::filesystem::path snapshotDirectory;
  std::filesystem::path statusFile;
  // Empty when the key could not be loaded; responses are then unsigned and pairing is off.
  std::optional<P256PrivateKey> identityKey;
  // Feeds the sealing settings, the local control identity and pairing, and each of them copes
  // with its absence.
  std::optional<P256PrivateKey> agreementKey;
  std::optional<LanFileAPIServerTLSConfig> tls;
  std::filesystem::path journalFile;
  // Empty when responses are not sealed. The authorizer and the sealed exchange both take this
  // same value, so they work from identical settings.
  std::optional<DirectLanEncryptedResponseConfig> sealing;
  // Copied out of sealing, and false without it, so that the server, the status and the route
  // table need not look inside the optional.
  bool requiresEncryptedTransport = false;
};

// What every request passes through before a route answers it.
struct AgentLanAPIService::RequestSecurity {
  std::shared_ptr<LanRequestLog> requestLog;
  std::shared_ptr<LanRequestAuthorizer> authorizer;
  std::shared_ptr<LanSealedExchange> exchange;
};

// Builds the service behind the local UI, or returns null when its token cannot be loaded or
// created; start() carries on without it. The server and the documents come as weak pointers
// because this object ends up in the routes installed in that same server, and strong ones would
// let them keep each other alive.
std::shared_ptr<AgentLocalControl> AgentLanAPIService::makeLocalControl(const StartSettings& settings,
                                                                       const std::weak_ptr<LanFileAPIServer>& server,
                                                                       const std::weak_ptr<LanStatusDocuments>& documents,
                                                                       const std::shared_ptr<ProviderSnapshotCache>& cache,
                                                                       const std::shared_ptr<AgentPairingCoordinator>& pairing) {
  std::string token;
  try {
    token = AgentLocalControl::loadOrCreateToken(configuration_.stateDirectory / AgentLocalControl::tokenFileName);
  } catch (const std::exception& error) {
    log(std::string("local UI token unavailable: ") + error.what(), "local-ui-token");
    return nullptr;
  }
  AgentLocalControl::Options options;
  options.token = std::move(token);
  options.clock = &clock_;
  options.pairing = pairing;
  // The same fallback, Mac device ID or else the CloudKit origin ID, is used by pairing and by
  // registry sealing. They must agree, or a phone would meet one computer under two IDs.
  AgentLocalPairingIdentity identity{configuration_.lanAPIMacDeviceID.value_or(configuration_.cloudKitOriginDeviceID)};
  identity.displayName = InterfaceAddresses::hostName().value_or(configuration_.cloudKitOriginDeviceID.rawValue());
  if (settings.agreementKey) identity.macPrivateKeyRawRepresentation = settings.agreementKey->rawRepresentation();
  if (configuration_.lanAPIEncryptedSessionID) {
    identity.encryptedSessionID = DirectTransportSessionID(*configuration_.lanAPIEncryptedSessionID);
  }
  if (settings.identityKey) {
    identity.macIdentityPublicKeyRawRepresentation = settings.identityKey->publicKey().rawRepresentation();
  }
  // The documents may be gone by the time the UI asks, so the pointer is locked for each request
  // and the call throws if it has expired.
  options.statusProvider = [documents] {
    const auto current = documents.lock();
    if (!current) throw AgentError::invalidArgument("LAN API server is unavailable");
    return current->statusV2JSON();
  };
  // Everything is read anew at each request, so the overview follows changes of roots, access and
  // snapshot. Inputs that were not supplied count as empty lists.
  options.overviewProvider = [this, server, cache, httpsPort = configuration_.lanAPIHTTPSPort] {
    std::shared_ptr<const IndexedProviderSnapshot> snapshot;
    try {
      snapshot = cache->current();
    } catch (const std::exception&) {
      // No readable snapshot: the overview has no counts.
    }
    const auto roots = inputs_.activeRoots ? inputs_.activeRoots() : std::vector<std::string>();
    const auto access = inputs_.rootAccessStatuses ? inputs_.rootAccessStatuses() : std::vector<SelectedRootAccessStatus>();
    // The HTTP port is the one the server reports as bound and stays empty when there is no server
    // or no bound port. The HTTPS port below is the configured number, copied when the provider
    // was made, and does not show whether that listener is running.
    std::optional<std::int64_t> httpPort;
    if (const auto running = server.lock()) {
      if (const auto bound = running->boundPort()) httpPort = *bound;
    }
    std::optional<std::int64_t> https;
    if (httpsPort) https = *httpsPort;
    AgentLocalOverviewPayload overview =
        AgentLocalControl::overview(snapshot ? &snapshot->snapshot : nullptr, roots, access, httpPort, https);
    overview.indexError = indexStarter_.failure();
    return overview;
  };
  return std::make_shared<AgentLocalControl>(std::move(identity), std::move(options));
}

// Null has two causes: mapping is switched off, which is silent, or the mapper declines because
// there is no HTTPS port, which is logged. Callers treat both alike.
std::shared_ptr<AgentUPnPPortMapper> AgentLanAPIService::makePortMapper(const StartSettings& settings) {
  if (!configuration_.upnpPortMappingEnabled) return nullptr;
  std::optional<std::uint16_t> httpsPort;
  if (settings.tls) httpsPort = settings.tls->port;
  auto network = inputs_.portMappingNetwork;
  // A network passed in through the inputs takes the place of the system one, so the mapper can
  // run without touching the real network.
  if (!network) {
    network = std::make_shared<AgentUPnPSystemNetwork>(std::string(AgentUPnPPortMapper::multicastHost),
                                                       AgentUPnPPortMapper::multicastPort);
  }
  // The logger and the clock outlive the service; a pass still running at shutdown may log.
  auto mapper = AgentUPnPPortMapper::make(
      true, configuration_.upnpExternalPort, httpsPort, std::move(network),
      [logger = &logger_, clock = &clock_](const std::string& line) { logger->log(line, "upnp", clock->now()); },
      clock_);
  if (!mapper) log("--upnp-port-mapping ignored: HTTPS (--lan-api-https-port) is not configured", "upnp-disabled");
  return mapper;
}

// Yields a callable in either case, so users need not check for a mapper: without one it returns
// an empty list. With one, the lambda shares ownership and asks at each call, so endpoints mapped
// long after start-up are still seen.
std::function<std::vector<std::string>()> AgentLanAPIService::upnpPublicEndpointsProvider(
    const std::shared_ptr<AgentUPnPPortMapper>& mapper) {
  if (!mapper) return [] { return std::vector<std::string>(); };
  return [mapper] { return mapper->publicEndpoints(); };
}

// Pairing needs all three: a registry to record the phone in, an identity key and an agreement
// key. If one is missing the result is null, and the route services are built without pairing.
std::shared_ptr<AgentPairingCoordinator> AgentLanAPIService::makePairingCoordinator(
    const StartSettings& settings, const std::shared_ptr<AgentUPnPPortMapper>& mapper) {
  if (!configuration_.lanAPIDeviceRegistryFile || !settings.identityKey || !settings.agreementKey) return nullptr;
  const DeviceID macDeviceID = configuration_.lanAPIMacDeviceID.value_or(configuration_.cloudKitOriginDeviceID);
  AgentPairingCoordinator::Configuration pairing{*configuration_.lanAPIDeviceRegistryFile, macDeviceID,
                                                 InterfaceAddresses::hostName().value_or(macDeviceID.rawValue()),
                                                 *settings.identityKey,
                                                 settings.agreementKey->publicKey().rawRepresentation()};
  // Without TLS the port and the certificate fingerprint stay unset in the pairing configuration.
  if (settings.tls) {
    pairing.tlsCertificateSHA256Hex = settings.tls->certificateSHA256;
    pairing.httpsPort = settings.tls->port;
  }
  pairing.publicEndpoints = configuration_.lanAPIPublicEndpoints;
  // Endpoints from the options are fixed, while those from the port mapper are asked for when
  // needed, since a mapping may appear or change after this object is built.
  pairing.dynamicPublicEndpoints = upnpPublicEndpointsProvider(mapper);
  AgentPairingCoordinator::Options options;
  options.clock = &clock_;
  options.log = [this](std::string_view line) { log(line, AgentPairingCoordinator::logKey); };
  return std::make_shared<AgentPairingCoordinator>(std::move(pairing), std::move(options));
}

// Without TLS this returns an empty std::function, not one that returns nothing, so the receiver
// must test it before calling. Otherwise each call computes the list afresh and stamps it with the
// current time in whole seconds.
std::function<std::optional<DirectEndpointList>()> AgentLanAPIService::endpointListProvider(
    const StartSettings& settings, const std::shared_ptr<AgentUPnPPortMapper>& mapper) {
  if (!settings.tls) return {};
  AgentEndpointCalculator calculator;
  calculator.httpsPort = settings.tls->port;
  calculator.publicEndpoints = configuration_.lanAPIPublicEndpoints;
  calculator.dynamicPublicEndpoints = upnpPublicEndpointsProvider(mapper);
  return [calculator = std::move(calculator), this]() -> std::optional<DirectEndpointList> {
    return DirectEndpointList{calculator.endpoints({}), dates::wholeSecondsSince1970(clock_.now())};
  };
}

// The order matters: settings that can be refused come first, then the parts, then the router,
// then the listeners, then the index. An exception before keepStartedServer leaves server_ unset,
// so a later call can try again.
void AgentLanAPIService::start(bool deferRootAccess) {
  // A server already kept makes a second call do nothing, so changed roots must go through
  // publishRoots.
  if (!configuration_.lanAPIEnabled || server()) return;

  const StartSettings settings = startSettings(deferRootAccess);
  const RequestSecurity security = requestSecurity(settings);
  auto server = makeServer(settings, security);
  auto statusFacts = std::make_shared<LanStatusSnapshotCache>(settings.statusFile, settings.snapshotDirectory);
  auto v3 = makeV3Handoff(settings, security);
  auto documents = makeStatusDocuments(settings, server, v3, statusFacts);
  // A cache from the inputs is shared with its other users. Otherwise one is made here, and the
  // overview, the snapshot routes and the file routes all use that same object.
  const auto snapshotCache =
      inputs_.snapshotCache ? inputs_.snapshotCache : std::make_shared<ProviderSnapshotCache>(settings.snapshotDirectory);
  const auto mapper = makePortMapper(settings);
  const auto pairing = makePairingCoordinator(settings, mapper);
  const auto localControl = makeLocalControl(settings, server, documents, snapshotCache, pairing);
  // The router is set before start(), so the first request already finds its routes.
  server->setRouter(
      makeRouteTable(settings, security, documents, v3, statusFacts, snapshotCache, localControl, pairing, mapper));

  // A failed start drops the server: nothing half-started is kept.
  server->start();

  // The index needs an attachment to deliver to, so it is built after the server is kept.
  // ensureIndexRuntime does not throw: a failed index leaves the server running without undoing
  // the start.
  IndexAttachment* attachment = keepStartedServer(server, documents, v3, settings.identityKey, mapper);
  // The index follows the active roots whatever deferRootAccess says; that flag affects the origin
  // roots set in startSettings.
  const auto served = inputs_.activeRoots ? inputs_.activeRoots() : std::vector<std::string>();
  indexStarter_.ensureIndexRuntime(pathsOf(served), attachment);
}

// Does more than read configuration: it may create key files and it publishes the first origin
// roots. It throws on missing or contradictory options, and the token check comes first so that
// this mistake is reported before a key file is touched.
AgentLanAPIService::StartSettings AgentLanAPIService::startSettings(bool deferRootAccess) {
  StartSettings settings;
  const bool bearerRequired = bearerTokenRequired(configuration_);
  if (!configuration_.lanAPIToken && bearerRequired) throw AgentError::missingValue("--lan-api-token-file");
  settings.token = configuration_.lanAPIToken.value_or("");

  settings.snapshotDirectory = configuration_.providerSnapshotDirectoryOrDefault();
  settings.statusFile = configuration_.stateDirectory / statusFileName;

  // Key files first, then the TLS settings, so a TLS mistake is reported with the keys in place.
  settings.identityKey = macIdentityKey();
  settings.agreementKey = macAgreementPrivateKey();
  settings.tls = tlsConfig(configuration_);

  settings.journalFile = configuration_.syncOperationQueueFileOrDefault();
  // Deferred access serves only the roots already active, otherwise the selected ones. With A and
  // B selected and only A active, deferring gives {A} and not deferring gives {A, B}. A later
  // publishRoots replaces the list either way.
  const auto roots = deferRootAccess ? (inputs_.activeRoots ? inputs_.activeRoots() : std::vector<std::string>())
                                     : (inputs_.selectedRoots ? inputs_.selectedRoots() : std::vector<std::string>());
  originRoots_.update(pathsOf(roots));

  // Must follow the agreement key: in registry mode an empty key yields no sealing settings at
  // all.
  settings.sealing = encryptedResponseConfig(configuration_, settings.agreementKey);
  settings.requiresEncryptedTransport = settings.sealing && settings.sealing->requiresEncryptedTransport;
  return settings;
}

// Creates the three objects once so that the server, the V3 handoff and the route table share
// them. Separate copies would split the request log and the replay guard's memory of nonces.
AgentLanAPIService::RequestSecurity AgentLanAPIService::requestSecurity(const StartSettings& settings) {
  RequestSecurity security;
  security.requestLog = LanFileAPIServer::makeRequestLog(configuration_.stateDirectory);
  auto replayGuard = std::make_shared<DirectPairedRequestReplayGuard>(
      DirectPairedRequestReplayGuard::defaultMaximumNoncesPerDevice, configuration_.stateDirectory / replayLogFileName,
      clock_.now(), [this](std::string_view message) { log(message, "nonce-log-damaged"); });

  LanRequestAuthorizer::Options authorization;
  authorization.token = settings.token;
  authorization.encryptedResponseConfig = settings.sealing;
  authorization.deviceRegistryFile = configuration_.lanAPIDeviceRegistryFile;
  authorization.allowsBearerWithDeviceRegistry = configuration_.lanAPIAllowBearer;
  authorization.replayGuard = replayGuard;
  // The authorizer learns from the request itself whether it came over TLS and whether its peer is
  // on this machine.
  authorization.channel = [](const HTTPRequest& request) {
    return LanRequestChannel{request.arrivedOverTLS, request.peerIsLoopback};
  };
  authorization.clock = &clock_;
  security.authorizer = std::make_shared<LanRequestAuthorizer>(authorization);
  // Comes after the authorizer because the exchange holds a reference to it.
  security.exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
      settings.sealing, settings.identityKey, configuration_.lanAPIDeviceRegistryFile, security.authorizer});
  return security;
}

// Builds the server without starting it; start() still has to install the router.
std::shared_ptr<LanFileAPIServer> AgentLanAPIService::makeServer(const StartSettings& settings,
                                                                 const RequestSecurity& security) {
  LanFileAPIServerOptions options;
  options.host = configuration_.lanAPIHost;
  options.port = configuration_.lanAPIPort;
  options.token = settings.token;
  options.snapshotDirectory = settings.snapshotDirectory;
  options.originReadTimeout = configuration_.lanAPIOriginReadTimeout;
  options.deviceRegistryFile = configuration_.lanAPIDeviceRegistryFile;
  options.requiresEncryptedTransport = settings.requiresEncryptedTransport;
  options.requestLog = security.requestLog;
  options.sealer = security.exchange;
  options.log = [this](std::string_view key, std::string_view message) { log(message, key); };
  options.clock = &clock_;
  options.tlsConfig = settings.tls;
  auto server = std::make_shared<LanFileAPIServer>(std::move(options));
  // The authorizer received the same configuration value in requestSecurity. The two must stay
  // equal, or the server and the authorizer would disagree on whether a token is accepted beside a
  // registry.
  server->setAllowsBearerWithDeviceRegistry(configuration_.lanAPIAllowBearer);
  return server;
}

// The handoff begins without an index; IndexAttachment delivers one after the server has started,
// and again after each rebuild. The disk check stays an empty function when there is no monitor.
std::shared_ptr<LanV3Handoff> AgentLanAPIService::makeV3Handoff(const StartSettings& settings,
                                                               const RequestSecurity& security) {
  return std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
      security.exchange, settings.snapshotDirectory, inputs_.makeV3Dispatcher,
      inputs_.diskSpaceMonitor
          ? std::function<bool(Date)>([monitor = inputs_.diskSpaceMonitor](Date now) { return monitor->current(now).low; })
          : std::function<bool(Date)>(),
      &clock_, [this](std::string_view key, std::string_view message) { log(message, key); }});
}

std::shared_ptr<LanStatusDocuments> AgentLanAPIService::makeStatusDocuments(
    const StartSettings& settings, const std::weak_ptr<LanFileAPIServer>& server,
    const std::shared_ptr<LanV3Handoff>& v3, const std::shared_ptr<LanStatusSnapshotCache>& statusFacts) {
  LanStatusDocumentsOptions statusOptions;
  statusOptions.host = configuration_.lanAPIHost;
  statusOptions.port = configuration_.lanAPIPort;
  // Holds the server weakly and reports "not running" once it is gone, so status documents that
  // outlive the server still answer.
  statusOptions.isRunning = [server] {
    const auto running = server.lock();
    return running && running->isRunning();
  };
  statusOptions.isTLSRunning = [server] {
    const auto running = server.lock();
    return running && running->isTLSRunning();
  };
  if (settings.tls) statusOptions.tls = LanStatusTLSSettings{settings.tls->port, settings.tls->certificateSHA256};
  statusOptions.snapshotDirectory = settings.snapshotDirectory;
  statusOptions.hasEncryptedResponseConfig = settings.sealing.has_value();
  statusOptions.requiresEncryptedTransport = settings.requiresEncryptedTransport;
  if (settings.identityKey) statusOptions.macIdentityPublicKey = settings.identityKey->publicKey().rawRepresentation();
  statusOptions.hasDeviceRegistry = configuration_.lanAPIDeviceRegistryFile.has_value();
  statusOptions.hasSyncOperationQueue = true;
  statusOptions.hasRequestLog = true;
  if (inputs_.diskSpaceMonitor) {
    statusOptions.diskStatus = [monitor = inputs_.diskSpaceMonitor](Date now) { return monitor->current(now); };
  }
  statusOptions.runtimeStatusProvider = [this] { return runtimeStatus(); };
  // Asked at each status rather than stored, since the index is attached after these documents are
  // built and may be withdrawn when a rebuild fails.
  statusOptions.itemIndexAttached = [v3] { return v3->itemIndexAttached(); };
  statusOptions.snapshotFacts = statusFacts;
  statusOptions.clock = &clock_;
  return std::make_shared<LanStatusDocuments>(statusOptions);
}

std::shared_ptr<LanRouteTable> AgentLanAPIService::makeRouteTable(
    const StartSettings& settings, const RequestSecurity& security,
    const std::shared_ptr<LanStatusDocuments>& documents, const std::shared_ptr<LanV3Handoff>& v3,
    const std::shared_ptr<LanStatusSnapshotCache>& statusFacts, const std::shared_ptr<ProviderSnapshotCache>& snapshotCache,
    const std::shared_ptr<LanLocalControlService>& localControl, const std::shared_ptr<LanPairingService>& pairing,
    const std::shared_ptr<AgentUPnPPortMapper>& mapper) {
  LanSnapshotRoutesOptions snapshotOptions;
  snapshotOptions.snapshotCache = snapshotCache;
  snapshotOptions.syncOperationQueueFile = settings.journalFile;
  // The function is copied under the lock and called after its release, so a long refresh does not
  // block installSnapshotRefresh, and a refresh may itself install another.
  snapshotOptions.refreshSnapshot = [this]() -> ProviderSnapshotStatus {
    SnapshotRefresh refresh;
    {
      std::lock_guard guard(refreshLock_);
      refresh = refresh_;
    }
    std::optional<ProviderSnapshotStatus> refreshed;
    if (refresh) refreshed = refresh();
    // Reached in two cases: no refresh is installed, or the installed one returned no status.
    if (!refreshed) throw LanFileAPIServerRouteError::serviceUnavailable("snapshot refresh is not available");
    return *refreshed;
  };
  snapshotOptions.statusFacts = statusFacts;
  snapshotOptions.clock = &clock_;

  // One object fills three places in the table below: paired services, local control and pairing.
  // Any state it keeps is therefore common to all three.
  auto services = std::make_shared<LanServiceRoutes>(LanServiceRoutesOptions{
      security.exchange, localControl, pairing, inputs_.relayCredentials, endpointListProvider(settings, mapper),
      [this](std::string_view key, std::string_view message) { log(message, key); }});

  LanRouteTable::Options table;
  table.authorizer = security.authorizer;
  table.security = security.exchange;
  table.status = documents;
  table.snapshot = std::make_shared<LanSnapshotRoutes>(snapshotOptions);
  table.paired = services;
  table.v3 = v3;
  table.localControl = services;
  table.pairing = services;
  table.files = makeFileRoutes(settings, security, v3, statusFacts, snapshotCache);
  table.snapshotDirectory = settings.snapshotDirectory;
  table.hasSealingSettings = settings.sealing.has_value();
  table.requiresEncryptedTransport = settings.requiresEncryptedTransport;
  table.diskSpaceMonitor = inputs_.diskSpaceMonitor;
  table.clock = &clock_;
  table.log = [this](std::string_view key, std::string_view message) { log(message, key); };
  return std::make_shared<LanRouteTable>(table);
}

// Creates one set of origins, writes and uploads and shares it among reading, replacing, creating,
// moving and deleting, so that these operations see the same roots, journal and upload locks.
std::shared_ptr<LanFileRoutes> AgentLanAPIService::makeFileRoutes(
    const StartSettings& settings, const RequestSecurity& security, const std::shared_ptr<LanV3Handoff>& v3,
    const std::shared_ptr<LanStatusSnapshotCache>& statusFacts,
    const std::shared_ptr<ProviderSnapshotCache>& snapshotCache) {
  LanFileOriginsOptions originOptions;
  // Roots, index and dispatcher are given as functions because each can change while the server
  // runs; a value captured here would go stale at the next publishRoots or index rebuild.
  originOptions.originRoots = [this] { return originRoots_.current(); };
  originOptions.itemIndex = [v3] { return v3->itemIndex(); };
  originOptions.dispatcher = [v3] { return v3->dispatcher(); };
  originOptions.snapshotCache = snapshotCache;
  originOptions.originReadTimeout = configuration_.lanAPIOriginReadTimeout;
  auto origins = std::make_shared<LanFileOrigins>(std::move(originOptions));
  auto content = std::make_shared<LanContentRoute>(
      LanContentRoute::Options{origins, settings.snapshotDirectory, configuration_.lanAPISealedContentMaxBytes});
  auto writes = std::make_shared<LanFileWrites>(LanFileWritesOptions{
      settings.snapshotDirectory, snapshotCache, settings.journalFile, statusFacts,
      configuration_.materializesSnapshotContents()});
  LanFileUploadsOptions uploadOptions;
  uploadOptions.uploadsFolder = settings.snapshotDirectory / LanFileAPIServer::uploadsFolderName;
  // A lock table from the inputs lets other users of the uploads folder exclude each other with
  // these routes; a table made here protects only among the routes themselves.
  uploadOptions.uploadLocks = inputs_.uploadLocks ? inputs_.uploadLocks : std::make_shared<UploadLockTable>();
  // The server's own purge, which start() ran first; a chunk before the server is kept only skips it.
  uploadOptions.purgeStaleUploadsIfNeeded = [this](Date now) {
    if (const auto running = server()) running->uploadPurge().purgeStaleUploadsIfNeeded(now);
  };
  uploadOptions.plaintextRequestBody = [exchange = security.exchange](const HTTPRequest& request) {
    return exchange->plaintextRequestBody(request);
  };
  uploadOptions.clock = &clock_;
  auto uploads = std::make_shared<LanFileUploads>(std::move(uploadOptions));
  auto replacement = std::make_shared<LanFileReplacement>(
      LanFileReplacementOptions{.origins = origins, .writes = writes, .uploads = uploads, .clock = &clock_});
  const LanFileChangeContext changes{origins, writes, security.exchange, &clock_};
  LanFileRoutes::ItemChanges itemChanges{
      std::make_shared<LanFileCreation>(LanFileCreation::Options{changes, uploads, nullptr}),
      std::make_shared<LanFileMoves>(LanFileMoves::Options{changes}),
      std::make_shared<LanFileDeletion>(LanFileDeletion::Options{
          changes, std::make_shared<Trash>(Trash::homeTrashOfCurrentUser(), ::geteuid())})};
  // The moves are placed last on purpose: the objects built above copied these pointers, and after
  // this line the locals are empty.
  return std::make_shared<LanFileRoutes>(std::move(origins), std::move(content), std::move(writes), std::move(uploads),
                                         std::move(replacement), std::move(itemChanges));
}

// Stores everything under one hold of serverLock_, so no reader sees a server without its
// documents or attachment. The returned raw pointer is borrowed; attachment_ owns the object.
AgentLanAPIService::IndexAttachment* AgentLanAPIService::keepStartedServer(
    const std::shared_ptr<LanFileAPIServer>& server, const std::shared_ptr<LanStatusDocuments>& documents,
    const std::shared_ptr<LanV3Handoff>& v3, const std::optional<P256PrivateKey>& identityKey,
    const std::shared_ptr<AgentUPnPPortMapper>& mapper) {
  auto attachment = std::make_unique<IndexAttachment>(v3);
  // Taken before the unique_ptr is moved into the member, after which the local one is null.
  auto* attachmentPointer = attachment.get();
  std::lock_guard guard(serverLock_);
  server_ = server;
  documents_ = documents;
  v3_ = v3;
  attachment_ = std::move(attachment);
  portMapper_ = mapper;
  if (identityKey) macIdentityPublicKey_ = identityKey->publicKey().rawRepresentation();
  return attachmentPointer;
}

// Returns a copy of the shared pointer, so the caller can use the server without the lock and
// keeps it alive meanwhile. Null until a start has succeeded.
std::shared_ptr<LanFileAPIServer> AgentLanAPIService::server() const {
  std::lock_guard guard(serverLock_);
  return server_;
}

// Empty before a successful start, and afterwards too if the identity key could not be loaded.
std::optional<Bytes> AgentLanAPIService::macIdentityPublicKey() const {
  std::lock_guard guard(serverLock_);
  return macIdentityPublicKey_;
}

// Unlike its neighbours this holds serverLock_ for the whole status call, so callbacks reached
// from there must not call methods of this service that take the same lock.
std::optional<AgentLanAPIStatus> AgentLanAPIService::status() {
  std::lock_guard guard(serverLock_);
  if (!documents_) return std::nullopt;
  return documents_->status();
}

// The heartbeat's version: it probes only when the server says the interval has passed, and logs
// only if a listener was rebound or an error occurred. Healthy probes leave no line. A rebound
// HTTP listener alone gives "http rebound=true https rebound=false errors=" with nothing after it.
void AgentLanAPIService::revalidateListenersIfNeeded(Date now) {
  const auto running = server();
  if (!running || !running->needsListenerRevalidation(now, listenerProbeIntervalSeconds)) return;
  const auto outcome = running->revalidateListeners(heartbeatProbeTimeoutSeconds);
  if (outcome.httpListenerRebound || outcome.httpsListenerRebound || !outcome.errors.empty()) {
    log("heartbeat: listeners http rebound=" + flag(outcome.httpListenerRebound) +
            " https rebound=" + flag(outcome.httpsListenerRebound) + " errors=" + joined(outcome.errors),
        "listener-recovery-heartbeat");
  }
}

// Probes at once, without the interval check, and returns the outcome to the caller instead of
// logging it. Empty means there is no server to probe.
std::optional<AgentListenerRevalidation> AgentLanAPIService::revalidateListeners(double probeTimeoutSeconds) {
  const auto running = server();
  if (!running) return std::nullopt;
  const auto outcome = running->revalidateListeners(probeTimeoutSeconds);
  return AgentListenerRevalidation{outcome.httpListenerHealthy, outcome.httpListenerRebound,
                                   outcome.httpsListenerHealthy, outcome.httpsListenerRebound, outcome.errors};
}

// Can be called before start(): the origin roots are stored, while the index starter, given a null
// attachment, does nothing. start() then builds the index from the roots active at that time.
void AgentLanAPIService::publishRoots(const std::vector<std::string>& roots) {
  originRoots_.update(pathsOf(roots));
  IndexAttachment* attachment = nullptr;
  {
    // The lock covers only the reading of the pointer. ensureIndexRuntime may wait for disks and
    // open a database, and holding the lock through that would block everyone who asks for the
    // server.
    std::lock_guard guard(serverLock_);
    attachment = attachment_.get();
  }
  indexStarter_.ensureIndexRuntime(pathsOf(roots), attachment);
}

void AgentLanAPIService::tickIndex() { indexStarter_.tick(); }

void AgentLanAPIService::handleIndexWake() { indexStarter_.handleWake(); }

// Takes no lock of this service, so a stop signal gets through even while start() or publishRoots
// is busy building an index.
void AgentLanAPIService::requestIndexStop() { indexStarter_.requestStop(); }

std::optional<AgentIndexStatus> AgentLanAPIService::indexStatus() { return indexStarter_.status(); }

std::optional<AgentIndexWork> AgentLanAPIService::indexWork() { return indexStarter_.work(); }

void AgentLanAPIService::releaseIndexHeapTop() { indexStarter_.releaseStreamHeapTop(); }

// The mapper is copied under the lock and asked outside it. Empty means that no mapper is kept:
// nothing started yet, mapping switched off, or HTTPS not configured.
std::optional<AgentUPnPStatus> AgentLanAPIService::portMappingStatus() const {
  std::shared_ptr<AgentUPnPPortMapper> mapper;
  {
    std::lock_guard guard(serverLock_);
    mapper = portMapper_;
  }
  if (!mapper) return std::nullopt;
  return mapper->current();
}

// Does nothing without a mapper. The trigger becomes a string of its own because the view's text
// belongs to the caller and may be gone once this returns.
void AgentLanAPIService::requestPortMappingMaintenance(std::string_view trigger, bool force) {
  std::shared_ptr<AgentUPnPPortMapper> mapper;
  {
    std::lock_guard guard(serverLock_);
    mapper = portMapper_;
  }
  if (mapper) mapper->requestMaintenance(std::string(trigger), force);
}

}  // namespace kestrova
