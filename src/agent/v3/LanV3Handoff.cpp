#include "agent/v3/LanV3Handoff.h"

#include <utility>

#include "agent/v3/V3PlainBody.h"
#include "agent/v3/V3RequestFacts.h"
#include "agent/v3/V3TransportGate.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "core/v3/V3RoutePath.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/files/ServedRequestRunner.h"

namespace kestrova {

namespace {

HTTPResponse refusal(int status, std::string reason, std::string_view text) {
  return HTTPResponse::text(status, std::move(reason), text);
}

HTTPResponse jsonAnswer(Bytes body) {
  HTTPResponse response;
  response.body = std::move(body);
  response.contentType = "application/json";
  return response;
}

}  // namespace

LanV3Handoff::LanV3Handoff(LanV3HandoffOptions options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.security != nullptr, "the V3 hand-off needs the transport security");
}

void LanV3Handoff::setItemIndex(std::shared_ptr<AgentItemIndex> index) {
  std::shared_ptr<LanV3Dispatcher> dispatcher;
  if (index && options_.makeDispatcher) {
    dispatcher = options_.makeDispatcher(index, options_.snapshotDirectory / uploadsFolderName);
  }
  std::lock_guard guard(itemIndexLock_);
  storedItemIndex_ = std::move(index);
  storedDispatcher_ = std::move(dispatcher);
}

std::shared_ptr<AgentItemIndex> LanV3Handoff::itemIndex() const {
  std::lock_guard guard(itemIndexLock_);
  return storedItemIndex_;
}

std::shared_ptr<LanV3Dispatcher> LanV3Handoff::dispatcher() const {
  std::lock_guard guard(itemIndexLock_);
  return storedDispatcher_;
}

// An index with no dispatcher to serve it does not retire the legacy routes: a phone would be left
// with neither the old routes nor V3.
bool LanV3Handoff::itemIndexAttached() const {
  std::lock_guard guard(itemIndexLock_);
  return storedItemIndex_ != nullptr && storedDispatcher_ != nullptr;
}

std::optional<HTTPResponse> LanV3Handoff::v3PreBodyRefusal(const HTTPRequest& request, LanRequestLogRecord* record) {
  LanTransportSecurity& security = *options_.security;
  bool mayBeSignedByRegisteredPhone = requestHeader(request.headers, "X-Kestrova-Auth") != nullptr &&
                                      requestsDirectTransport(request.headers) && security.hasDeviceRegistry();
  if (mayBeSignedByRegisteredPhone) {
    try {
      (void)DirectTransportRequestHeaders::parse(request.headers);
    } catch (const std::exception&) {
      mayBeSignedByRegisteredPhone = false;
    }
  }
  if (mayBeSignedByRegisteredPhone) return std::nullopt;
  if (record != nullptr) record->authorization = std::string(requestAuthorizationText(RequestAuthorization::unauthorized));
  return refusal(401, V3TransportGate::reasonPhrase(401), V3PlainBody::unauthorized);
}

std::unique_ptr<AheadBodyReader> LanV3Handoff::v3SealedBodyOpening(const HTTPRequest& head) {
  LanTransportSecurity& security = *options_.security;
  if (head.contentLength() < 1 || !requestsDirectTransport(head.headers) || !security.hasSealingSettings()) {
    return nullptr;
  }
  // Only chunks, the bulk of an upload, are worth opening as they come.
  const auto routePath = V3RoutePath::fromTarget(head.rawPath);
  if (!routePath || routePath->route != V3Route::uploadChunk || head.method != "POST") return nullptr;
  return security.sealedBodyOpening(head);
}

HTTPResponse LanV3Handoff::v3Response(HTTPRequest& request, LanRequestLogRecord* record) {
  const auto dispatcher = this->dispatcher();
  LanTransportSecurity& security = *options_.security;

  V3RequestFacts facts;
  facts.method = request.method;
  facts.requestsDirectTransport = requestsDirectTransport(request.headers);
  const std::string* envelope = requestHeader(request.headers, "X-Kestrova-Envelope");
  facts.requestsEnvelopeV2 = envelope != nullptr && *envelope == "2";
  facts.originHasIdentityKey = security.originHasIdentityKey();

  std::optional<DirectTransportRequestHeaders> transportHeaders;
  try {
    if (facts.requestsDirectTransport) transportHeaders = DirectTransportRequestHeaders::parse(request.headers);
  } catch (const std::exception&) {
    transportHeaders.reset();
  }

  // While a large body's hash is still being finished beside this thread, the sealed body is opened
  // first; what it gives is used only once the signature (which waits for that hash) holds, exactly
  // as when it is opened after the check.
  const bool mayOpenBody = facts.requestsDirectTransport && security.hasSealingSettings() && !request.body.empty();
  std::optional<Bytes> openedEarly;
  bool openedEarlyFailed = false;
  // A chunk read ahead was opened while the one before it was answered. Should that have failed,
  // it is opened here once more: the registry it was opened against may have changed since.
  if (mayOpenBody && request.bodyOpenedAhead) {
    try {
      openedEarly = std::exchange(request.bodyOpenedAhead, nullptr)();
    } catch (const std::exception&) {
      openedEarly.reset();
    }
  }
  if (mayOpenBody && !openedEarly && request.bodyDigestMemo && request.bodyDigestMemo->pending) {
    try {
      openedEarly = security.plaintextRequestBody(request);
    } catch (const std::exception&) {
      openedEarlyFailed = true;
    }
  }

  RequestAuthorization authorization = RequestAuthorization::unauthorized;
  if (requestHeader(request.headers, "X-Kestrova-Auth") != nullptr) {
    if (transportHeaders && security.hasDeviceRegistry()) {
      authorization = security.registryPairedRequestAuthorization(request);
    }
    facts.pairedSignatureVerified =
        authorization == RequestAuthorization::ok || authorization == RequestAuthorization::replayed;
    facts.replayed = authorization == RequestAuthorization::replayed;
  } else {
    // A bearer token alone never reaches the V3 routes; the gate refuses it, and the log says so.
    facts.bearerOnly = security.bearerTokenAccepted(request);
  }
  if (record != nullptr) record->authorization = std::string(requestAuthorizationText(authorization));

  Bytes plaintext;
  if (authorization == RequestAuthorization::ok && mayOpenBody) {
    if (openedEarly) {
      plaintext = std::move(*openedEarly);
      facts.bodySealed = true;
    } else if (!openedEarlyFailed) {
      try {
        plaintext = security.plaintextRequestBody(request);
        facts.bodySealed = true;
      } catch (const std::exception&) {
        // A body that does not open counts as unsealed; the gate answers 426.
      }
    }
  }

  const auto routePath = V3RoutePath::fromTarget(request.rawPath);
  if (!routePath || !dispatcher) {
    // Unauthenticated callers learn nothing about which route names exist.
    if (!facts.pairedSignatureVerified || facts.bearerOnly) {
      return refusal(401, V3TransportGate::reasonPhrase(401), V3PlainBody::unauthorized);
    }
    if (facts.replayed) return refusal(401, V3TransportGate::reasonPhrase(401), V3PlainBody::replayed);
    return refusal(404, "Not Found", "not found");
  }

  const bool diskLow = options_.diskLow && options_.diskLow(options_.clock->now());
  const auto decision = V3TransportGate::decide(facts, *routePath, diskLow);
  if (decision.kind == V3GateDecision::Kind::refuse) return refusal(decision.status, decision.reason, decision.body);
  if (decision.kind == V3GateDecision::Kind::fail) return jsonAnswer(dispatcher->encodeError(*decision.error));

  V3RequestContext context;
  if (transportHeaders) context.deviceID = transportHeaders->senderDeviceID.rawValue();
  // Whatever the route does on a served folder's disk, it does on a thread of its own as a request
  // let into that folder (V3OriginPaths, a listing on demand): while a folder it works in does not
  // answer, the phone is told so at once and the route is left to end when the disk answers.
  try {
    auto answer = ServedRequestRunner().run<Bytes>(
        [dispatcher, route = routePath->route, body = std::move(plaintext), context] {
          return dispatcher->route(route, body, context);
        });
    if (!answer) return jsonAnswer(dispatcher->encodeError(V3Error(V3ErrorCode::rootUnavailable)));
    return jsonAnswer(std::move(*answer));
  } catch (const V3Error& failure) {
    return jsonAnswer(dispatcher->encodeError(failure));
  } catch (const std::exception& failure) {
    // Its words (an errno's, a path of this machine) are for the log, never for the phone.
    if (options_.log) options_.log(failedLogKey, "V3 request failed: " + routePath->path() + ": " + failure.what());
  } catch (...) {
    if (options_.log) options_.log(failedLogKey, "V3 request failed: " + routePath->path());
  }
  return jsonAnswer(dispatcher->encodeError(V3Error(V3ErrorCode::internalError)));
}

}  // namespace kestrova
