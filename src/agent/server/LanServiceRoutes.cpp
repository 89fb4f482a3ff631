/*
 * Answers local control, pairing, relay credentials and the endpoint list by calling the service
 * behind each. The first two are asked twice: from the head alone, so that a refusal need not wait
 * for the body, and again with the body. There nullopt means that the path belongs to someone else
 * or, before the body, that reading may go on. The second call repeats the path, peer and method
 * tests and does not rely on the first having run. The other two pass the paired-only gate before
 * their provider is called.
 */
#include "agent/server/LanServiceRoutes.h"

#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanRouteTable.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

namespace {

HTTPResponse copied(int status, std::string reason, Bytes body, std::string contentType) {
  HTTPResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = std::move(body);
  response.contentType = std::move(contentType);
  return response;
}

}  // namespace

LanServiceRoutes::LanServiceRoutes(LanServiceRoutesOptions options) : options_(std::move(options)) {
  // Both paired-only routes use it without a test; the other services may be absent and are tested
  // where they are used.
  KESTROVA_PRECONDITION(options_.security != nullptr, "the service routes need the transport security");
}

std::optional<HTTPResponse> LanServiceRoutes::localControlResponse(const HTTPRequest& request,
                                                                   LanHTTPConnectionIO& io) {
  if (!request.path.starts_with("/kestrova/local/")) return std::nullopt;
  // The peer test comes first and fails closed: an unreadable peer counts as remote.
  if (!io.peerIsLoopback()) return HTTPResponse::text(403, "Forbidden", "local routes accept loopback peers only\n");
  // Only a loopback peer gets this far, so a remote one sees the same 403 whether or not local
  // control exists.
  if (!options_.localControl) return HTTPResponse::text(404, "Not Found", "not found\n");
  const LanLocalControlResponse answer =
      options_.localControl->response({request.method, request.path, request.headers, request.body});
  return copied(answer.status, answer.reason, answer.body, answer.contentType);
}

std::optional<HTTPResponse> LanServiceRoutes::localControlPreBodyRefusal(const HTTPRequest& request) {
  if (!request.path.starts_with("/kestrova/local/")) return std::nullopt;
  // The same test as in localControlResponse(), taken from the flag on the request because no
  // connection is at hand here.
  if (!request.peerIsLoopback) return HTTPResponse::text(403, "Forbidden", "local routes accept loopback peers only\n");
  if (!options_.localControl) return HTTPResponse::text(404, "Not Found", "not found\n");
  if (options_.localControl->acceptsToken(request.headers)) return std::nullopt;
  // The handler words its own refusal, from the head and an empty body. Its response() must
  // therefore turn down an unaccepted token before it looks at the body.
  const LanLocalControlResponse answer =
      options_.localControl->response({request.method, request.path, request.headers, Bytes()});
  return copied(answer.status, answer.reason, answer.body, answer.contentType);
}

std::optional<HTTPResponse> LanServiceRoutes::pairingPreBodyRefusal(const HTTPRequest& request) {
  if (request.path != "/kestrova/v2/pair") return std::nullopt;
  if (request.method != "POST") return HTTPResponse::text(405, "Method Not Allowed", "");
  if (!options_.pairingCoordinator) return HTTPResponse::text(404, "Not Found", "not found\n");
  // The coordinator's own refusals, in its order, for the length the head declares (the engine
  // refuses a length that is not plain digits before this is asked).
  auto answer = options_.pairingCoordinator->refusalBeforeBody(static_cast<std::uint64_t>(request.contentLength()),
                                                               request.arrivedOverTLS, request.remoteAddress);
  // No objection from the coordinator yet; pairingResponse() asks it again with the body.
  if (!answer) return std::nullopt;
  return copied(answer->status, std::move(answer->reason), std::move(answer->body), std::move(answer->contentType));
}

std::optional<HTTPResponse> LanServiceRoutes::pairingResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) {
  if (request.path != "/kestrova/v2/pair") return std::nullopt;
  if (request.method != "POST") return HTTPResponse::text(405, "Method Not Allowed", "");
  if (!options_.pairingCoordinator) return HTTPResponse::text(404, "Not Found", "not found\n");
  // Transport security and address are read from the connection here, where the check before the
  // body used the request's fields.
  AgentPairingHTTPResult answer =
      options_.pairingCoordinator->handlePairRequest(request.body, io.isSecureTransport(), io.remoteAddress());
  HTTPResponse response =
      copied(answer.status, std::move(answer.reason), std::move(answer.body), std::move(answer.contentType));
  // copied() does not set this member, so without this line the coordinator's delivered value
  // would be lost on the way to the response.
  response.delivered = std::move(answer.delivered);
  return response;
}

HTTPResponse LanServiceRoutes::relayCredentialsResponse(const HTTPRequest& request, LanRequestLogRecord* record) {
  // The gate comes first, so an unpaired caller gets its refusal and cannot tell from a 404
  // whether a relay is configured.
  if (auto refused = options_.security->sealedPairedOnlyRefusal(request, record)) return std::move(*refused);
  const auto notConfigured = [] { return HTTPResponse::text(404, "Not Found", "relay is not configured\n"); };
  const auto unavailable = [](const std::exception& failure) {
    return HTTPResponse::text(503, "Service Unavailable",
                              std::string("relay credentials unavailable: ") + failure.what() + "\n");
  };
  if (!options_.relayCredentialsProvider) return notConfigured();
  try {
    const auto credentials = options_.relayCredentialsProvider();
    // A provider that returns nothing answers exactly as a missing provider does.
    if (!credentials) return notConfigured();
    return jsonResponse(200, "OK", *credentials);
  } catch (const std::exception& failure) {
    return unavailable(failure);
  }
}

HTTPResponse LanServiceRoutes::endpointListResponse(const HTTPRequest& request, LanRequestLogRecord* record) {
  if (auto refused = options_.security->sealedPairedOnlyRefusal(request, record)) return std::move(*refused);
  const auto notAvailable = [] { return HTTPResponse::text(404, "Not Found", "endpoint list is not available\n"); };
  if (!options_.endpointListProvider) return notAvailable();
  // The try covers the JSON encoding as well as the provider, so a std::exception from either ends
  // in the logged 500 below.
  try {
    const auto list = options_.endpointListProvider();
    if (!list) return notAvailable();
    return jsonResponse(200, "OK", *list);
  } catch (const std::exception& failure) {
    // The failure's words (an errno's, a path of this machine) tell the phone nothing it can act
    // on: only the log gets them, as the route table does for its own 500s.
    return LanRouteTable::failedRequestAnswer(options_.log, request, failure);
  }
}

}  // namespace kestrova
