/*
 * Carries V3 requests to the paired device over a route the planner picks. Each body is sealed and
 * signed for one route candidate, posted, and its answer verified against that same request before
 * it is opened. prepare() seals ahead for the last route that worked; exchangePrepared() and
 * start() use that sealing only if the planner picks the same candidate, and otherwise seal anew.
 * start() can also send a request behind one still waiting for its answer. A refusal by the relay
 * leads to one credentials recovery and one more try. The mutex guards just the last route and the
 * counters, and is not held during network work.
 */
#include "phone/v3client/V3KeepAliveTransport.h"

#include <algorithm>

#include "core/relay/DirectRelayURLPath.h"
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
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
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

// Joins the non-empty parts with single slashes. Base path "edge", encoded tunnel ID "t1" and
// origin path "a/b" give "/edge/kestrova-relay/v1/tunnels/t1/a/b"; with an empty base path the
// result starts at "/kestrova-relay".
std::string relayV1Path(std::string_view basePath, const std::string& tunnelID, std::string_view originPath) {
  const std::string tunnel = DirectRelayEndpointConfig::encodedTunnelID(tunnelID);
  std::string path;
  for (const std::string_view part : {DirectRelayURLPath::trimmedSlashes(basePath), kRelayV1Root,
                                      std::string_view(tunnel), DirectRelayURLPath::trimmedSlashes(originPath)}) {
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

// A legacy scope gives the planner no origin; another scope passes its domain identifier.
// Transports built here share the process-wide sequence store, so they draw their numbers from one
// place.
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
  // The reader is copied, but the clock is captured by reference and must outlive the returned
  // function.
  return [reader, &clock]() {
    if (!reader.defaults()) return false;
    const auto store = reader.relayCredentialsStore();
    const auto lifetime = store ? store->tokenLifetime() : std::nullopt;
    if (!lifetime) return false;
    // A refresh is tried only once the stored token has run out by this clock. With an end of
    // 1,000, a refusal at second 999 stands, and one at second 1,000 leads to the refresh.
    if (lifetime->second > dates::wholeSecondsSince1970(clock.now())) return false;
    const DirectLanAppGroupRouteExecutor executor(reader);
    return executor.refreshRelayCredentials(false, 0).outcome == DirectRelayCredentialsRefreshOutcome::Case::refreshed;
  };
}

V3TransportDiagnostics V3KeepAliveTransport::diagnostics() const {
  // record() writes its fields under one hold of this lock, so the copy never mixes values of two
  // answers.
  std::lock_guard guard(lock_);
  return counters_;
}

// Runs the attempt through the planner, and once more if the relay refused and the recovery
// returned true. The attempt may therefore run more than once and must be able to build its
// request again each time. V3RelayUnauthorized stays inside: both catch blocks turn it into the
// unauthorized error callers know.
template <class Attempt>
auto V3KeepAliveTransport::exchangeWithRecovery(const Attempt& attempt)
    -> std::invoke_result_t<const Attempt&, const V3RouteCandidate&> {
  try {
    return planAndExchange(attempt);
  } catch (const V3RelayUnauthorized&) {
    if (!relayCredentialsRecovery_ || !relayCredentialsRecovery_()) {
      throw V3TransportError(V3TransportError::Case::unauthorized);
    }
  }
  // Planned afresh, because the refused candidate still carries the old relay token in its config.
  try {
    return planAndExchange(attempt);
  } catch (const V3RelayUnauthorized&) {
    throw V3TransportError(V3TransportError::Case::unauthorized);
  }
}

template <class Attempt>
auto V3KeepAliveTransport::planAndExchange(const Attempt& attempt)
    -> std::invoke_result_t<const Attempt&, const V3RouteCandidate&> {
  auto answered = planner_.perform([&](const V3RouteCandidate& candidate) {
    try {
      return attempt(candidate);
    } catch (const V3TransportError& error) {
      // Just a refusal met through the relay is marked for recovery. On a direct route new relay
      // credentials would not help, so the error passes on as it is, as does a replayed request on
      // either route.
      if (error.errorCase() == V3TransportError::Case::unauthorized && candidate.kind == V3RouteKind::relay) {
        throw V3RelayUnauthorized();
      }
      throw;
    }
  });
  {
    std::lock_guard guard(lock_);
    // Reached only when an attempt has returned, so a failed route is never remembered here. For
    // an exchange begun by start() this can mean sent but not yet answered. prepare() seals for
    // this candidate next.
    lastRoute_ = std::move(answered.route);
  }
  return std::move(answered.value);
}

// A request the transport sealed ahead, for the route the last exchange took.
class V3KeepAliveTransport::ReadiedRequest final : public V3Transport::PreparedRequest {
 public:
  ReadiedRequest(V3Route route, std::function<Bytes()> body, SealedRequest request)
      : PreparedRequest(route, std::move(body)), sealed(std::move(request)) {}
  std::optional<SealedRequest> sealed;  // emptied once sent
};

Bytes V3KeepAliveTransport::exchange(V3Route route, ByteView requestBody, std::stop_token stop) {
  return exchangeWithRecovery(
      [&](const V3RouteCandidate& candidate) { return exchangeOver(route, requestBody, candidate, stop); });
}

std::unique_ptr<V3Transport::PreparedRequest> V3KeepAliveTransport::prepare(V3Route route,
                                                                            std::function<Bytes()> body) {
  std::optional<V3RouteCandidate> expected;
  {
    std::lock_guard guard(lock_);
    expected = lastRoute_;
  }
  // Sealing needs a candidate's keys and paths, so until a first exchange has gone through there
  // is nothing to seal for.
  if (!expected) return V3Transport::prepare(route, std::move(body));
  // Outside the try on purpose of order: a body that cannot be written fails the call, while a
  // sealing that fails only falls back to the base class.
  Bytes plaintext = body();
  // std::move is only a cast at this point. The body is moved from inside the constructor, after
  // seal() has returned, so when seal() throws the catch block still has it whole.
  try {
    // The plaintext is dropped once sealed (before the envelope is written): the body writes it
    // again should another route be taken.
    return std::make_unique<ReadiedRequest>(route, std::move(body),
                                            seal(route, plaintext, *expected, [&] { plaintext = Bytes(); }));
  } catch (const std::exception&) {
    // The exchange seals again on the route it takes and meets the same failure where exchange() would.
    return V3Transport::prepare(route, std::move(body));
  }
}

Bytes V3KeepAliveTransport::exchangePrepared(PreparedRequest& prepared, std::stop_token stop) {
  auto* readied = dynamic_cast<ReadiedRequest*>(&prepared);
  const V3Route route = prepared.route();
  return exchangeWithRecovery([&](const V3RouteCandidate& candidate) {
    // The sealed request holds the URL, keys and signature of one candidate, so it is of use only
    // if the planner offers an equal one.
    if (readied != nullptr && readied->sealed && readied->sealed->candidate == candidate) {
      const SealedRequest sealed = std::move(*readied->sealed);
      // Emptied before sending, so a second pass cannot send the same sequence number again. If
      // the relay refuses this request and the recovery succeeds, the next pass finds nothing
      // sealed and goes through exchangeOver() with a new number.
      readied->sealed.reset();
      return send(route, sealed, stop);
    }
    return exchangeOver(route, prepared.body(), candidate, stop);
  });
}

Bytes V3KeepAliveTransport::exchangeOver(V3Route route, ByteView plaintext, const V3RouteCandidate& candidate,
                                         std::stop_token stop) {
  return send(route, seal(route, plaintext, candidate), std::move(stop));
}

V3KeepAliveTransport::SealedRequest V3KeepAliveTransport::seal(V3Route route, ByteView plaintext,
                                                               const V3RouteCandidate& candidate,
                                                               const std::function<void()>& boxSealed) const {
  const DirectLanEndpointConfig& config = candidate.config;
  const auto& encrypted = config.encryptedTransport;
  // Sealing uses the first of these two keys and checking the answer uses the other. Testing both
  // here lets opened() read the second without a test of its own.
  if (!encrypted || !encrypted->macPublicKeyRawRepresentation || !encrypted->macIdentityPublicKeyRawRepresentation) {
    throw V3TransportError(V3TransportError::Case::needsRepair);
  }
  SealedRequest sealed{.candidate = candidate, .path = originPath(config.baseURL, route)};
  // Drawn before the rest because the header, the box's context and the signature must all carry
  // the same number. A sealing that fails later or is never sent leaves its number unused.
  sealed.sequence = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
  sealed.request = makeRequest(config, sealed.path, sealed.sequence, requestTimeout_);

  // The JSON form written in one buffer, the box base64'd where it lands (as DirectTransportCrypto::seal
  // gives it, without its intermediate texts).
  const DirectTransportSealedMessage message = DirectTransportCrypto::sealMessage(
      plaintext, encrypted->sessionID, encrypted->clientDeviceID, encrypted->macDeviceID,
      *encrypted->macPublicKeyRawRepresentation,
      DirectTransportMessageContext(std::string(kPost), sealed.path, std::string(requestContextContentType),
                                    sealed.sequence));
  // After this call plaintext may point to released memory, since prepare() empties its buffer in
  // the callback. Nothing below may read it.
  if (boxSealed) boxSealed();
  DirectTransportJsonEnvelopeWriter::write(message, sealed.body);

  // The signature and the answer's binding both read the request as finally sent.
  sealed.outgoing.httpMethod = sealed.request.httpMethod;
  for (const auto& [name, value] : sealed.request.headers) sealed.outgoing.setValue(name, value);
  // Signing comes after the envelope is written because it takes the finished body. It also leaves
  // the body's hash in a header that opened() reads back to check the answer.
  DirectPairedRequestAuth::sign(sealed.outgoing, kPost, sealed.path, sealed.body, encrypted->clientDeviceID,
                                encrypted->clientPrivateKeyRawRepresentation, sealed.sequence, clock_.now());
  // Copies the fields back so that the signature's headers are on the request that is really sent.
  // Neither copy may change afterwards, or the answer would be checked against something else.
  for (const auto& [name, value] : sealed.outgoing.headerFields()) sealed.request.setValue(name, value);
  return sealed;
}

template <class Exchange>
auto V3KeepAliveTransport::withinRequestTimeout(Exchange&& exchange, std::stop_token stop)
    -> std::invoke_result_t<Exchange&, std::stop_token> {
  // The request's own idle limit equals the time limit: whichever notices first, it is the same
  // passing limit and reads as timedOut.
  return withV3Timeout(
      requestTimeout_,
      [&](std::stop_token limited) {
        try {
          return exchange(limited);
        } catch (const URLError& error) {
          // Other URL errors keep their type, so that isRouteFailure() in answer() can still sort
          // them.
          if (error.code() == URLErrorCode::timedOut) throw V3TransportError(V3TransportError::Case::timedOut);
          throw;
        }
      },
      clock_, std::move(stop));
}

namespace {

// Through the relay the TLS peer is the relay service: the system's trust store judges it.
DirectLanServerTrustPolicy trustFor(const V3RouteCandidate& candidate) {
  return candidate.kind == V3RouteKind::relay ? DirectLanServerTrustPolicy{} : candidate.config.serverTrustPolicy;
}

}  // namespace

Bytes V3KeepAliveTransport::send(V3Route route, const SealedRequest& sealed, std::stop_token stop) {
  const bool relay = sealed.candidate.kind == V3RouteKind::relay;
  const DirectLanServerTrustPolicy trust = trustFor(sealed.candidate);
  const auto started = clock_.monotonicNow();
  // Only a direct route asks for the connection to be kept; through the relay the flag is false.
  const V3HTTPResponse response = withinRequestTimeout(
      [&](std::stop_token limited) { return http_->execute(sealed.request, sealed.body, !relay, trust, limited); },
      std::move(stop));
  return opened(route, sealed, response, started);
}

Bytes V3KeepAliveTransport::opened(V3Route route, const SealedRequest& sealed, const V3HTTPResponse& response,
                                   std::chrono::steady_clock::time_point started) {
  const V3RouteCandidate& candidate = sealed.candidate;
  const auto& encrypted = candidate.config.encryptedTransport;
  const bool relay = candidate.kind == V3RouteKind::relay;
  // Counted before the status is judged, so refusals and server errors show in the diagnostics
  // too. An exchange that failed without an answer never gets here.
  record(response, candidate.kind, started);
  checkStatus(response, route, relay);

  // The answer's own Content-Type picks the decoder; a missing or unknown one is reported as an
  // unsigned answer.
  const auto encoding = DirectTransportEnvelopeEncoding::fromContentType(response.header("Content-Type"));
  if (!encoding) throw V3TransportError(V3TransportError::Case::unsignedResponse);
  const DirectTransportSealedMessage answer = DirectTransportCrypto::decodeEnvelope(response.body, *encoding);
  // The body's hash as the signature took it: the same bytes, read once.
  const DirectTransportRequestBinding binding(
      sealed.outgoing, sealed.path, sealed.sequence,
      DirectTransportRequestBinding::BodyDigest{sealed.outgoing.value(DirectPairedRequestAuth::bodySHA256Header).value()},
      *encrypted);
  // Checked before anything is decrypted. The binding holds the path, sequence number and body
  // hash of this request, which ties the answer to it, and the metadata brings in the status and
  // two headers that lie outside the envelope.
  DirectTransportResponseAuth::verify(
      answer, binding,
      DirectTransportResponseMetadata(response.statusCode, response.header("Content-Range"), response.header("ETag")),
      *encrypted->macIdentityPublicKeyRawRepresentation);
  // Even an envelope that passed the check is refused when it is not of version 2.
  if (response.statusCode != 200 || answer.envelopeVersion != DirectTransportEnvelope::version2) {
    throw V3TransportError(V3TransportError::Case::unsignedResponse);
  }
  // Mirrors seal(): the same session, path and sequence number, but with the device IDs swapped,
  // as the answer travels the other way, and with the response content type in the context.
  return DirectTransportCrypto::open(
      answer, DirectTransportClientKeys::responseKeyCandidates(encrypted->clientPrivateKeyRawRepresentation),
      encrypted->sessionID, encrypted->macDeviceID, encrypted->clientDeviceID,
      DirectTransportMessageContext(std::string(kPost), sealed.path, std::string(responseContextContentType),
                                    sealed.sequence));
}

// Relay requests are sent without keep-alive, which leaves no connection to queue a second one on.
bool V3KeepAliveTransport::pipelines(const SealedRequest& sealed) const {
  return sealed.candidate.kind != V3RouteKind::relay && http_->pipelines(sealed.request, trustFor(sealed.candidate));
}

// An exchange whose readied request went out at its start.
class V3KeepAliveTransport::SentExchange final : public V3Transport::PendingExchange {
 public:
  SentExchange(V3KeepAliveTransport& transport, PreparedRequest& prepared, SealedRequest sealed)
      : transport_(transport), prepared_(prepared), sealed_(std::move(sealed)), trust_(trustFor(sealed_.candidate)) {}

  // Sends the request, behind `ahead` when given.
  void send(SentExchange* ahead, std::stop_token stop) {
    // Taken before the send, so the recorded time includes any wait behind earlier answers.
    started_ = transport_.clock_.monotonicNow();
    // A time-out of the send is the request's time-out all the same.
    inFlight_ = transport_.withinRequestTimeout(
        [&](std::stop_token limited) {
          return transport_.http_->start(sealed_.request, sealed_.body, true, trust_,
                                         ahead != nullptr ? ahead->inFlight_.get() : nullptr, limited);
        },
        std::move(stop));
  }

  // An equal candidate means the next request may share this connection. Once the answer was read
  // or has failed, inFlight_ is null and there is nothing left to queue behind.
  bool canCarry(const SealedRequest& next) const { return inFlight_ != nullptr && sealed_.candidate == next.candidate; }
  bool answered() const { return inFlight_ == nullptr; }

  Bytes answer(std::stop_token stop) override {
    V3HTTPResponse response;
    try {
      // The time limit starts afresh: with 30 seconds, the send may take up to 30 and the wait for
      // the answer another 30.
      response = transport_.withinRequestTimeout([&](std::stop_token limited) { return inFlight_->response(limited); },
                                                 stop);
    } catch (...) {
      // Marks this exchange as answered, so start() does not queue a later one behind it, and lets
      // go of the failed exchange before a new one begins.
      inFlight_.reset();
      // A stop by the caller, or a failure that is not the route's, is final. Otherwise the body
      // is sent again under a new sequence number, although the first copy may already have
      // arrived.
      if (stop.stop_requested() || !V3RoutePlanner::isRouteFailure(std::current_exception())) throw;
      // The connection failed under this answer: the exchange once more, sealed anew and planned.
      return transport_.exchangeWithRecovery([&](const V3RouteCandidate& candidate) {
        return transport_.exchangeOver(prepared_.route(), prepared_.body(), candidate, stop);
      });
    }
    inFlight_.reset();
    // Outside the try, so a bad status or signature reaches the caller and is not sent again.
    // Relay recovery is not needed here, since pipelines() admits direct routes only.
    return transport_.opened(prepared_.route(), sealed_, response, started_);
  }

 private:
  V3KeepAliveTransport& transport_;
  // Only referenced: the caller must keep the prepared request alive until the answer is in,
  // because a retry asks it for its route and body.
  PreparedRequest& prepared_;
  // Must stay declared before inFlight_. Members are destroyed in reverse order, so the exchange
  // goes first and never outlives the request and trust policy it refers to.
  const SealedRequest sealed_;
  const DirectLanServerTrustPolicy trust_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<V3HTTPExecutor::InFlight> inFlight_;  // reads sealed_ and trust_
};

namespace {

// An exchange carried out whole at its start.
class AnsweredExchange final : public V3Transport::PendingExchange {
 public:
  explicit AnsweredExchange(Bytes answer) : answer_(std::move(answer)) {}
  // Moves the bytes out, so the answer can be taken once.
  Bytes answer(std::stop_token) override { return std::move(answer_); }

 private:
  Bytes answer_;
};

}  // namespace

std::unique_ptr<V3Transport::PendingExchange> V3KeepAliveTransport::start(PreparedRequest& prepared,
                                                                          PendingExchange* behind,
                                                                          std::stop_token stop) {
  auto* readied = dynamic_cast<ReadiedRequest*>(&prepared);
  // Without an unused sealed request, or on a route that cannot pipeline, the base class handles
  // the exchange.
  if (readied == nullptr || !readied->sealed || !pipelines(*readied->sealed)) {
    return V3Transport::start(prepared, behind, std::move(stop));
  }
  // Takes the sealed request and leaves the slot empty, so it is sent at most once; later attempts
  // seal anew.
  const auto takeSealed = [&] {
    SealedRequest sealed = std::move(*readied->sealed);
    readied->sealed.reset();
    return sealed;
  };
  auto* ahead = dynamic_cast<SentExchange*>(behind);
  // This path skips the planner: the request follows the one ahead on the candidate both were
  // sealed for.
  if (ahead != nullptr && ahead->canCarry(*readied->sealed)) {
    auto sent = std::make_unique<SentExchange>(*this, prepared, takeSealed());
    try {
      sent->send(ahead, stop);
      return sent;
    } catch (const std::exception&) {
      if (stop.stop_requested()) throw;
      // Exchanged when its answer is asked for, sealed anew.
      return V3Transport::start(prepared, nullptr, std::move(stop));
    }
  }
  // An exchange ahead that is still to be carried out, or in flight on another route, goes first.
  const bool aheadDone = behind == nullptr || dynamic_cast<AnsweredExchange*>(behind) != nullptr ||
                         (ahead != nullptr && ahead->answered());
  if (!aheadDone) return V3Transport::start(prepared, behind, std::move(stop));
  // The first of a row, on the route the planner picks: sent there when it is the route readied for.
  return exchangeWithRecovery([&](const V3RouteCandidate& candidate) -> std::unique_ptr<PendingExchange> {
    if (readied->sealed && readied->sealed->candidate == candidate) {
      auto sent = std::make_unique<SentExchange>(*this, prepared, takeSealed());
      // A failure here goes to the planner inside the attempt. Should it try again, the slot is
      // already empty and the line below does a full exchange.
      sent->send(nullptr, stop);
      return sent;
    }
    // Blocks until the whole answer has arrived. A later start() recognises the AnsweredExchange
    // and does not wait for it.
    return std::make_unique<AnsweredExchange>(exchangeOver(prepared.route(), prepared.body(), candidate, stop));
  });
}

DirectLanURLRequest V3KeepAliveTransport::makeRequest(const DirectLanEndpointConfig& config,
                                                      const std::string& originPath, std::uint64_t sequence,
                                                      double timeout) {
  const auto& encrypted = config.encryptedTransport;
  if (!encrypted) throw V3TransportError(V3TransportError::Case::needsRepair);
  const auto& relay = config.relayTransport;

  std::optional<std::string> url;
  // On a direct route the origin path replaces the base URL's path, since originPath() has already
  // included it. A base path "/box" with a query and the origin path "/box/a" give "/box/a" and no
  // query.
  if (!relay) {
    if (auto components = URLComponents::parse(config.baseURL); components && components->host) {
      components->percentEncodedPath = originPath;
      components->percentEncodedQuery.reset();
      components->percentEncodedFragment.reset();
      url = components->string();
    }
  } else if (relay->protocolVersion >= 2) {
    // From protocol version 2 on the relay config builds its own URL; lower versions put the
    // tunnel ID and origin path into the path through relayV1Path().
    if (const auto components = relay->relayV2URLComponents(originPath, std::nullopt)) url = components->string();
  } else if (auto components = URLComponents::parse(relay->relayBaseURL);
             components && !components->scheme.empty() && components->host) {
    components->percentEncodedPath = relayV1Path(components->percentEncodedPath, relay->tunnelID, originPath);
    url = components->string();
  }
  // Still empty when the URL did not parse or had no host, or when the relay config gave no
  // components.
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
  // Asks for a binary answer although the request body itself is JSON; opened() copes with either
  // form by its Content-Type.
  request.setValue(DirectTransportEnvelopeEncoding::requestHeader,
                   std::string(DirectTransportEnvelopeEncoding::binaryHeaderValue));
  if (relay) {
    request.setValue(DirectRelayEndpointConfig::tunnelIDHeader, relay->tunnelID);
    request.setValue(DirectRelayEndpointConfig::targetDeviceIDHeader, relay->targetDeviceID.rawValue());
    request.setValue(DirectRelayEndpointConfig::modeHeader, std::string(DirectRelayEndpointConfig::modeHeaderValue));
    request.setValue(DirectRelayEndpointConfig::originPathHeader, originPath);
    // No header is sent for an absent or empty token; a 401 from the relay then takes the recovery
    // path.
    if (relay->relayAccessToken && !relay->relayAccessToken->empty()) {
      request.setValue(DirectRelayEndpointConfig::authorizationHeader, "Bearer " + *relay->relayAccessToken);
    }
  }
  return request;
}

std::string V3KeepAliveTransport::originPath(const std::string& baseURL, V3Route route) {
  const auto components = URLComponents::parse(baseURL);
  // A view into components, which must therefore live until the path is built. A base URL that
  // does not parse counts as having no path.
  const std::string_view basePath =
      DirectRelayURLPath::trimmedSlashes(components ? components->percentEncodedPath : std::string_view());
  const std::string tail = "/kestrova/v3/" + std::string(rawValue(route));
  // Base path "box" gives "/box/kestrova/v3/" and the route's name, an empty one "/kestrova/v3/"
  // and the name.
  return basePath.empty() ? tail : "/" + std::string(basePath) + tail;
}

void V3KeepAliveTransport::checkStatus(const V3HTTPResponse& response, V3Route route, bool relay) {
  using Case = V3TransportError::Case;
  switch (response.statusCode) {
    case 200: return;
    case 401: {
      // At most 64 bytes are looked at, and they must equal the 16-character refusal exactly. A
      // longer text that merely begins with it reads as unauthorized.
      const std::size_t length = std::min<std::size_t>(response.body.size(), 64);
      const std::string_view head(reinterpret_cast<const char*>(response.body.data()), length);
      throw V3TransportError(head == kReplayRefusal ? Case::replayed : Case::unauthorized);
    }
    case 404:
      // Only on the hello route does a 404 mean that the other side is too old; on another route
      // it stays a plain status error.
      if (route == V3Route::hello) throw V3TransportError(Case::originTooOld);
      break;
    case 426: throw V3TransportError(Case::upgradeRequired);
    case 429:
      // A 429 on a direct route is not the relay's quota and falls through to the general error.
      if (relay) throw V3TransportError(Case::relayQuotaExceeded);
      break;
    default: break;
  }
  // Any status not handled above ends here, so even a 204 is an error: 200 alone lets the caller
  // go on.
  throw V3TransportError::httpStatus(response.statusCode);
}

void V3KeepAliveTransport::record(const V3HTTPResponse& response, V3RouteKind kind,
                                  std::chrono::steady_clock::time_point started) {
  // Whole milliseconds, cut off and not rounded: 1.9 ms is recorded as 1.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started);
  std::lock_guard guard(lock_);
  ++counters_.requestCount;
  // An unknown reuse state counts as a new connection.
  if (response.reusedConnection.value_or(false)) ++counters_.reusedConnectionCount;
  counters_.lastRouteKind = kind;
  counters_.lastStatusCode = response.statusCode;
  counters_.lastMilliseconds = elapsed.count();
}

}  // namespace kestrova
