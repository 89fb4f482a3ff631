#include "phone/v3client/V3KeepAliveTransport.h"

#include <algorithm>

#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportJsonEnvelopeWriter.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "phone/v3client/DirectLanAppGroupV3RouteSource.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3TimeLimit.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

constexpr std::string_view kPost = "POST";
constexpr std::string_view kRelayV1Root = "kestrova-relay/v1/tunnels";
constexpr std::string_view kReplayRefusal = "replayed request";

// Marks, between one attempt and the recovery, that the relay refused this phone.
struct V3RelayUnauthorized : std::exception {
  const char* what() const noexcept override { return "the relay refused this phone"; }
};

std::string_view trimmedSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string relayV1Path(std::string_view basePath, const std::string& tunnelID, std::string_view originPath) {
  const std::string tunnel = DirectRelayEndpointConfig::encodedTunnelID(tunnelID);
  std::string path;
  for (const std::string_view part : {trimmedSlashes(basePath), kRelayV1Root, std::string_view(tunnel),
                                      trimmedSlashes(originPath)}) {
    if (part.empty()) continue;
    path += '/';
    path += part;
  }
  return path.empty() ? "/" : path;
}

std::shared_ptr<DirectPairedRequestSequencing> processSequenceStore() {
  // The process-wide store lives as long as the process: shared without ownership.
  return std::shared_ptr<DirectPairedRequestSequencing>(std::shared_ptr<void>(), &DirectPairedRequestSequenceStore::shared());
}

}  // namespace

V3KeepAliveTransport::V3KeepAliveTransport(V3RoutePlanner planner, std::shared_ptr<V3HTTPExecutor> http,
                                           std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                           double requestTimeout, RelayCredentialsRecovery relayCredentialsRecovery,
                                           const Clock& clock)
    : planner_(std::move(planner)),
      http_(std::move(http)),
      sequenceStore_(std::move(sequenceStore)),
      requestTimeout_(requestTimeout),
      relayCredentialsRecovery_(std::move(relayCredentialsRecovery)),
      clock_(clock) {}

std::shared_ptr<V3KeepAliveTransport> V3KeepAliveTransport::appGroup(const DirectLanAppGroupConfigReader& reader) {
  std::optional<std::string> origin;
  if (!reader.scope().isLegacy()) origin = reader.scope().domainIdentifier;
  V3RoutePlanner planner(std::make_shared<DirectLanAppGroupV3RouteSource>(reader), OriginRouteManager::shared(),
                         V3RoutePlanner::defaultSelectionBudget, std::move(origin));
  return std::make_shared<V3KeepAliveTransport>(std::move(planner), std::make_shared<V3NetworkHTTPExecutor>(),
                                                processSequenceStore(), defaultRequestTimeout,
                                                appGroupRelayRecovery(reader));
}

std::shared_ptr<V3KeepAliveTransport> V3KeepAliveTransport::hostApp(const DirectLanAppGroupConfigReader& reader) {
  return appGroup(reader);
}

V3KeepAliveTransport::RelayCredentialsRecovery V3KeepAliveTransport::appGroupRelayRecovery(
    const DirectLanAppGroupConfigReader& reader, const Clock& clock) {
  return [reader, &clock]() {
    if (!reader.defaults()) return false;
    const auto store = reader.relayCredentialsStore();
    const auto lifetime = store ? store->tokenLifetime() : std::nullopt;
    if (!lifetime) return false;
    if (lifetime->second > dates::wholeSecondsSince1970(clock.now())) return false;
    const DirectLanAppGroupRouteExecutor executor(reader);
    return executor.refreshRelayCredentials(false, 0).outcome == DirectRelayCredentialsRefreshOutcome::Case::refreshed;
  };
}

V3TransportDiagnostics V3KeepAliveTransport::diagnostics() const {
  std::lock_guard guard(lock_);
  return counters_;
}

Bytes V3KeepAliveTransport::exchange(V3Route route, ByteView requestBody, std::stop_token stop) {
  try {
    return planAndExchange(route, requestBody, stop);
  } catch (const V3RelayUnauthorized&) {
    if (!relayCredentialsRecovery_ || !relayCredentialsRecovery_()) {
      throw V3TransportError(V3TransportError::Case::unauthorized);
    }
  }
  try {
    return planAndExchange(route, requestBody, stop);
  } catch (const V3RelayUnauthorized&) {
    throw V3TransportError(V3TransportError::Case::unauthorized);
  }
}

Bytes V3KeepAliveTransport::planAndExchange(V3Route route, ByteView plaintext, const std::stop_token& stop) {
  return planner_
      .perform([&](const V3RouteCandidate& candidate) {
        try {
          return exchangeOver(route, plaintext, candidate, stop);
        } catch (const V3TransportError& error) {
          if (error.errorCase() == V3TransportError::Case::unauthorized && candidate.kind == V3RouteKind::relay) {
            throw V3RelayUnauthorized();
          }
          throw;
        }
      })
      .value;
}

Bytes V3KeepAliveTransport::exchangeOver(V3Route route, ByteView plaintext, const V3RouteCandidate& candidate,
                                         std::stop_token stop) {
  const DirectLanEndpointConfig& config = candidate.config;
  const auto& encrypted = config.encryptedTransport;
  if (!encrypted || !encrypted->macPublicKeyRawRepresentation || !encrypted->macIdentityPublicKeyRawRepresentation) {
    throw V3TransportError(V3TransportError::Case::needsRepair);
  }
  const std::string path = originPath(config.baseURL, route);
  const std::uint64_t sequence = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
  DirectLanURLRequest request = makeRequest(config, path, sequence, requestTimeout_);

  // The JSON form written in one buffer, the box base64'd where it lands (as DirectTransportCrypto::seal
  // gives it, without its intermediate texts).
  Bytes body;
  DirectTransportJsonEnvelopeWriter::write(
      DirectTransportCrypto::sealMessage(
          plaintext, encrypted->sessionID, encrypted->clientDeviceID, encrypted->macDeviceID,
          *encrypted->macPublicKeyRawRepresentation,
          DirectTransportMessageContext(std::string(kPost), path, std::string(requestContextContentType), sequence)),
      body);

  // The signature and the answer's binding both read the request as finally sent.
  DirectTransportOutgoingRequest outgoing;
  outgoing.httpMethod = request.httpMethod;
  for (const auto& [name, value] : request.headers) outgoing.setValue(name, value);
  DirectPairedRequestAuth::sign(outgoing, kPost, path, body, encrypted->clientDeviceID,
                                encrypted->clientPrivateKeyRawRepresentation, sequence, clock_.now());
  for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);

  const bool relay = candidate.kind == V3RouteKind::relay;
  // Through the relay the TLS peer is the relay service: the system's trust store judges it.
  const DirectLanServerTrustPolicy trust = relay ? DirectLanServerTrustPolicy{} : config.serverTrustPolicy;
  const auto started = clock_.monotonicNow();
  // The request's own idle limit equals the time limit: whichever notices first, it is the same
  // passing limit and reads as timedOut.
  const V3HTTPResponse response = withV3Timeout(
      requestTimeout_,
      [&](std::stop_token limited) {
        try {
          return http_->execute(request, body, !relay, trust, limited);
        } catch (const URLError& error) {
          if (error.code() == URLErrorCode::timedOut) throw V3TransportError(V3TransportError::Case::timedOut);
          throw;
        }
      },
      clock_, std::move(stop));
  record(response, candidate.kind, started);
  checkStatus(response, route, relay);

  const auto encoding = DirectTransportEnvelopeEncoding::fromContentType(response.header("Content-Type"));
  if (!encoding) throw V3TransportError(V3TransportError::Case::unsignedResponse);
  const DirectTransportSealedMessage sealed = DirectTransportCrypto::decodeEnvelope(response.body, *encoding);
  const DirectTransportRequestBinding binding(outgoing, path, sequence, body, *encrypted);
  DirectTransportResponseAuth::verify(
      sealed, binding,
      DirectTransportResponseMetadata(response.statusCode, response.header("Content-Range"), response.header("ETag")),
      *encrypted->macIdentityPublicKeyRawRepresentation);
  if (response.statusCode != 200 || sealed.envelopeVersion != DirectTransportEnvelope::version2) {
    throw V3TransportError(V3TransportError::Case::unsignedResponse);
  }
  return DirectTransportCrypto::open(
      sealed, DirectTransportClientKeys::responseKeyCandidates(encrypted->clientPrivateKeyRawRepresentation),
      encrypted->sessionID, encrypted->macDeviceID, encrypted->clientDeviceID,
      DirectTransportMessageContext(std::string(kPost), path, std::string(responseContextContentType), sequence));
}

DirectLanURLRequest V3KeepAliveTransport::makeRequest(const DirectLanEndpointConfig& config,
                                                      const std::string& originPath, std::uint64_t sequence,
                                                      double timeout) {
  const auto& encrypted = config.encryptedTransport;
  if (!encrypted) throw V3TransportError(V3TransportError::Case::needsRepair);
  const auto& relay = config.relayTransport;

  std::optional<std::string> url;
  if (!relay) {
    if (auto components = URLComponents::parse(config.baseURL); components && components->host) {
      components->percentEncodedPath = originPath;
      components->percentEncodedQuery.reset();
      components->percentEncodedFragment.reset();
      url = components->string();
    }
  } else if (relay->protocolVersion >= 2) {
    if (const auto components = relay->relayV2URLComponents(originPath, std::nullopt)) url = components->string();
  } else if (auto components = URLComponents::parse(relay->relayBaseURL);
             components && !components->scheme.empty() && components->host) {
    components->percentEncodedPath = relayV1Path(components->percentEncodedPath, relay->tunnelID, originPath);
    url = components->string();
  }
  if (!url) throw DirectLanSnapshotDownloaderError::invalidBaseURL(config.baseURL);

  DirectLanURLRequest request;
  request.url = *url;
  request.httpMethod = std::string(kPost);
  request.timeoutInterval = timeout;
  request.allowsExpensiveNetworkAccess = true;
  request.allowsConstrainedNetworkAccess = true;
  request.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
  request.setValue(DirectTransportHTTP::sessionIDHeader, encrypted->sessionID.rawValue());
  request.setValue(DirectTransportHTTP::senderDeviceIDHeader, encrypted->clientDeviceID.rawValue());
  request.setValue(DirectTransportHTTP::recipientDeviceIDHeader, encrypted->macDeviceID.rawValue());
  request.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
  request.setValue("Content-Type", std::string(DirectTransportHTTP::envelopeContentType));
  request.setValue(DirectTransportEnvelope::versionHeader, std::string(DirectTransportEnvelope::version2HeaderValue));
  request.setValue(DirectTransportEnvelopeEncoding::requestHeader,
                   std::string(DirectTransportEnvelopeEncoding::binaryHeaderValue));
  if (relay) {
    request.setValue(DirectRelayEndpointConfig::tunnelIDHeader, relay->tunnelID);
    request.setValue(DirectRelayEndpointConfig::targetDeviceIDHeader, relay->targetDeviceID.rawValue());
    request.setValue(DirectRelayEndpointConfig::modeHeader, std::string(DirectRelayEndpointConfig::modeHeaderValue));
    request.setValue(DirectRelayEndpointConfig::originPathHeader, originPath);
    if (relay->relayAccessToken && !relay->relayAccessToken->empty()) {
      request.setValue(DirectRelayEndpointConfig::authorizationHeader, "Bearer " + *relay->relayAccessToken);
    }
  }
  return request;
}

std::string V3KeepAliveTransport::originPath(const std::string& baseURL, V3Route route) {
  const auto components = URLComponents::parse(baseURL);
  const std::string_view basePath = trimmedSlashes(components ? components->percentEncodedPath : std::string_view());
  const std::string tail = "/kestrova/v3/" + std::string(rawValue(route));
  return basePath.empty() ? tail : "/" + std::string(basePath) + tail;
}

void V3KeepAliveTransport::checkStatus(const V3HTTPResponse& response, V3Route route, bool relay) {
  using Case = V3TransportError::Case;
  switch (response.statusCode) {
    case 200: return;
    case 401: {
      const std::size_t length = std::min<std::size_t>(response.body.size(), 64);
      const std::string_view head(reinterpret_cast<const char*>(response.body.data()), length);
      throw V3TransportError(head == kReplayRefusal ? Case::replayed : Case::unauthorized);
    }
    case 404:
      if (route == V3Route::hello) throw V3TransportError(Case::originTooOld);
      break;
    case 426: throw V3TransportError(Case::upgradeRequired);
    case 429:
      if (relay) throw V3TransportError(Case::relayQuotaExceeded);
      break;
    default: break;
  }
  throw V3TransportError::httpStatus(response.statusCode);
}

void V3KeepAliveTransport::record(const V3HTTPResponse& response, V3RouteKind kind,
                                  std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started);
  std::lock_guard guard(lock_);
  ++counters_.requestCount;
  if (response.reusedConnection.value_or(false)) ++counters_.reusedConnectionCount;
  counters_.lastRouteKind = kind;
  counters_.lastStatusCode = response.statusCode;
  counters_.lastMilliseconds = elapsed.count();
}

}  // namespace kestrova
