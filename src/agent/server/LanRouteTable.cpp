/*
 * Picks who answers a request by its path and method, and turns what handlers throw into
 * responses. preBodyRefusal() works from the head, and an empty result means the request goes on.
 * In routeResponse() the two paired paths, and V3 paths while the item index is attached, go to
 * handlers that judge the request themselves. Other paths pass the authorizer, then the
 * retired-route, sealing and disk space checks of authorizedRouteResponse(), before
 * methodAndPathResponse() chooses a handler. Whether the index is attached is asked anew at each
 * of these steps, so the answer may change while one request is under way.
 */
#include "agent/server/LanRouteTable.h"

#include <exception>
#include <string>
#include <system_error>

#include "agent/monitors/AgentDiskSpaceMonitor.h"
#include "agent/common/AgentError.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanRequestLog.h"
#include "agent/files/LanFileRoutePaths.h"
#include "agent/files/LanStreamingFileReader.h"
#include "agent/v3/V3LegacyGone.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotChangeFeedError.h"
#include "core/v3/V3Error.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace {

constexpr std::string_view relayCredentialsPath = "/kestrova/v2/relay-credentials";
constexpr std::string_view endpointsPath = "/kestrova/v2/endpoints";
constexpr std::string_view pairPath = "/kestrova/v2/pair";
// Matched as a prefix, while the three paths above must be equal to the request's path.
// "/kestrova/local" without the final slash is therefore no local route.
constexpr std::string_view localPrefix = "/kestrova/local/";

HTTPResponse notFound() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

HTTPResponse localRoutesLoopbackOnly() {
  return HTTPResponse::text(403, "Forbidden", "local routes accept loopback peers only\n");
}

HTTPResponse retiredRouteAnswer() { return HTTPResponse::text(426, "Upgrade Required", "update the Kestrova app"); }

// The bare path is tested apart from the prefix so that a neighbour such as "/kestrova/v3x" is not
// taken for a V3 route.
bool isV3RoutePath(std::string_view path) { return path.starts_with("/kestrova/v3/") || path == "/kestrova/v3"; }

// The answer to a failure that is no refusal of the system's own: the body the sealed transport
// answers it with too, which names no detail.
HTTPResponse internalErrorAnswer() {
  HTTPResponse response;
  response.status = 500;
  response.reason = "Internal Server Error";
  response.body = genericErrorBody(500);
  response.contentType = "application/json";
  return response;
}

// Status and reason stay at the defaults of HTTPResponse. snapshotFileResponse() also calls this
// with no bytes, to get the content type before it attaches a file body.
HTTPResponse jsonBytes(Bytes body) {
  HTTPResponse response;
  response.body = std::move(body);
  response.contentType = "application/json";
  return response;
}

}  // namespace

LanRouteTable::LanRouteTable(Options options) : options_(std::move(options)) {
  // These two are used later without a null test, so they are required at construction. The
  // handler families may be null and are tested at each use. The check reads options_ because the
  // parameter has already been moved from.
  KESTROVA_PRECONDITION(options_.authorizer != nullptr, "the route table needs the authorizer");
  KESTROVA_PRECONDITION(options_.security != nullptr, "the route table needs the transport security");
}

bool LanRouteTable::preBodyAuthorization(const HTTPRequest& request, LanRequestLogRecord* record) {
  const bool allowed = options_.authorizer->preBodyAuthorization(request);
  // Only a refusal is noted here. After a pass the field is left as it was, and routeResponse()
  // writes the outcome of the full authorization.
  if (!allowed && record != nullptr) {
    record->authorization = std::string(requestAuthorizationText(RequestAuthorization::unauthorized));
  }
  return allowed;
}

// Local and pairing paths come first because they are answered whether or not an item index is
// attached. Where their handler is absent, the table gives the refusal itself before a body is
// read: for a local path, 403 to a peer that is not loopback and 404 to one that is.
std::optional<HTTPResponse> LanRouteTable::preBodyRefusal(const HTTPRequest& request, LanRequestLogRecord* record) {
  if (request.path.starts_with(localPrefix)) {
    if (options_.localControl) return options_.localControl->localControlPreBodyRefusal(request);
    if (!request.peerIsLoopback) return localRoutesLoopbackOnly();
    return notFound();
  }
  if (request.path == pairPath) {
    if (options_.pairing) return options_.pairing->pairingPreBodyRefusal(request);
    if (request.method != "POST") return HTTPResponse::text(405, "Method Not Allowed", "");
    return notFound();
  }
  // The paired paths are left to routeResponse(), where their own gate runs. This test also has to
  // stay above the V3 branch: past it itemIndexAttached() was true, which means options_.v3 is not
  // null and may be dereferenced.
  if (request.path == relayCredentialsPath || request.path == endpointsPath || !itemIndexAttached()) {
    return std::nullopt;
  }
  if (isV3RoutePath(request.path)) return options_.v3->v3PreBodyRefusal(request, record);
  // A retired route gets the same 426 whatever its body says, so the body need not be read.
  // authorizedRouteResponse() repeats the test, which covers an index attached after this point.
  if (V3LegacyGone::isGone(request.method, request.path)) {
    if (record != nullptr) record->authorization = std::string(requestAuthorizationText(RequestAuthorization::ok));
    return retiredRouteAnswer();
  }
  return std::nullopt;
}

std::unique_ptr<AheadBodyReader> LanRouteTable::sealedBodyOpening(const HTTPRequest& head) {
  // Null means that no reader is offered for this request. The second test also guards the
  // dereference of options_.v3 below.
  if (!isV3RoutePath(head.path) || !itemIndexAttached()) return nullptr;
  return options_.v3->v3SealedBodyOpening(head);
}

std::optional<HTTPResponse> LanRouteTable::localControlResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) {
  // The handler is asked about every path, not just local ones, and an empty result tells the
  // caller to try the other routes. The fallback below keeps that contract by returning nothing
  // for a path outside the prefix.
  if (options_.localControl) return options_.localControl->localControlResponse(request, io);
  if (!request.path.starts_with(localPrefix)) return std::nullopt;
  if (!io.peerIsLoopback()) return localRoutesLoopbackOnly();
  return notFound();
}

std::optional<HTTPResponse> LanRouteTable::pairingResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) {
  if (options_.pairing) return options_.pairing->pairingResponse(request, io);
  // Without a pairing handler the method is still judged before the absence: a GET of this path
  // gets 405, a POST gets 404.
  if (request.path != pairPath) return std::nullopt;
  if (request.method != "POST") return HTTPResponse::text(405, "Method Not Allowed", "");
  return notFound();
}

// True implies that options_.v3 is set, and callers rely on this when they dereference it without
// a test of their own.
bool LanRouteTable::itemIndexAttached() const { return options_.v3 != nullptr && options_.v3->itemIndexAttached(); }

LanFileRouteShape LanRouteTable::fileRouteShape(std::string_view path) const { return LanFileRoutePaths::shape(path); }

HTTPResponse LanRouteTable::routeResponse(HTTPRequest& request, LanRequestLogRecord* record) {
  if (request.path == relayCredentialsPath) {
    if (options_.paired) return options_.paired->relayCredentialsResponse(request, record);
    // The gate runs even though there is nothing to serve, so a caller who fails it sees the
    // gate's refusal and only one who passes learns that the relay is not configured. The endpoint
    // list below does the same.
    if (auto refusal = options_.security->sealedPairedOnlyRefusal(request, record)) return *refusal;
    return HTTPResponse::text(404, "Not Found", "relay is not configured\n");
  }
  if (request.path == endpointsPath) {
    if (options_.paired) return options_.paired->endpointListResponse(request, record);
    if (auto refusal = options_.security->sealedPairedOnlyRefusal(request, record)) return *refusal;
    return HTTPResponse::text(404, "Not Found", "endpoint list is not available\n");
  }
  // While no index is attached, a V3 path falls through to the ordinary authorization like any
  // other path.
  if (isV3RoutePath(request.path) && itemIndexAttached()) return options_.v3->v3Response(request, record);

  const auto authorization = options_.authorizer->authorization(request);
  // Written before the branches so that refusals are recorded as well as passes. Both refusals are
  // 401 and differ only in their body.
  if (record != nullptr) record->authorization = std::string(requestAuthorizationText(authorization));
  if (authorization == RequestAuthorization::unauthorized) {
    return HTTPResponse::text(401, "Unauthorized", "unauthorized\n");
  }
  if (authorization == RequestAuthorization::replayed) {
    return HTTPResponse::text(401, "Unauthorized", "replayed request\n");
  }
  return authorizedRouteResponse(request);
}

HTTPResponse LanRouteTable::authorizedRouteResponse(HTTPRequest& request) {
  // Tested before the sealing and disk checks, so that a retired POST on a full disk is told to
  // update the app instead of getting 507, which would suggest trying again later.
  if (itemIndexAttached() && V3LegacyGone::isGone(request.method, request.path)) return retiredRouteAnswer();
  const bool direct = requestsDirectTransport(request.headers);
  // A sealed request to a server that cannot seal would get its answer in the clear; and a server
  // that requires sealing refuses plain requests here too, should authorization ever let one by.
  if ((direct && !options_.hasSealingSettings) ||
      (!direct && options_.hasSealingSettings && options_.requiresEncryptedTransport)) {
    return HTTPResponse::text(426, "Upgrade Required", "encrypted transport required\n");
  }
  // PATCH and DELETE are not held back, so items can still be deleted to free space while writes
  // are paused. A refresh of the snapshot is a POST and is paused too. Whoever sets the monitor
  // must set the clock as well, since it is dereferenced here.
  if ((request.method == "PUT" || request.method == "POST") && options_.diskSpaceMonitor) {
    const auto disk = options_.diskSpaceMonitor->current(options_.clock->now());
    if (disk.low) {
      // An unknown amount of free space is shown as -1, which no real count can be.
      const std::string freeBytes = disk.freeBytes ? std::to_string(*disk.freeBytes) : std::string("-1");
      return HTTPResponse::text(507, "Insufficient Storage",
                                "disk space on this computer is low (" + freeBytes + " bytes free, threshold " +
                                    std::to_string(disk.thresholdBytes) + "); writes are paused\n");
    }
  }
  // A throw that is no std::exception is nothing a handler means as an answer: it passes on to the
  // request engine, whose boundary logs it and answers 500.
  try {
    // The catch clauses are tried in order, so std::exception must stay last. Placed higher, it
    // would also take any of the specific types derived from it, and their own status and message
    // would be lost.
    return methodAndPathResponse(request);
  } catch (const LanFileAPIServerRouteError& error) {
    return HTTPResponse::text(error.status(), error.reason(), error.message() + "\n");
  } catch (const LanFileAPIServerError& error) {
    // Stalled origin reads fill the timed pool: the phone is asked to come back, as the request
    // engine asks it, rather than told the file failed.
    if (error.errorCase() == LanFileAPIServerError::Case::originReadsBusy) {
      auto busy = HTTPResponse::text(503, "Service Unavailable", "");
      // Retry-After counts in seconds, so the client is asked to wait one second.
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return HTTPResponse::text(500, "Internal Server Error", error.message() + "\n");
  } catch (const AgentError& error) {
    // A running scan ends by itself, hence 503 as a passing state; other cases of this error are
    // 500 with their own text.
    if (error.errorCase() == AgentError::Case::snapshotScanInProgress) {
      return HTTPResponse::text(503, "Service Unavailable", "snapshot scan is already in progress\n");
    }
    return HTTPResponse::text(500, "Internal Server Error", error.message() + "\n");
  } catch (const V3Error& error) {
    return HTTPResponse::text(500, "Internal Server Error", std::string(error.what()) + "\n");
  } catch (const ProviderSnapshotChangeFeedError& error) {
    return HTTPResponse::text(500, "Internal Server Error", std::string(error.what()) + "\n");
  } catch (const std::exception& error) {
    // A system error (an errno's words, a path of this machine) or a library's failure tells the
    // phone nothing it can act on and tells whoever listens how this machine is laid out: only
    // the log gets it.
    return failedRequestAnswer(options_.log, request, error);
  }
}

// An unknown path and a missing handler family both give 404, and a method outside the five
// handled here gives 405, so HEAD is refused. Exceptions are not caught here but pass to
// authorizedRouteResponse().
HTTPResponse LanRouteTable::methodAndPathResponse(HTTPRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  auto* files = options_.files.get();

  if (method == "GET") {
    if (path == "/kestrova/v1/status") return options_.status ? options_.status->statusJSON(request) : notFound();
    if (path == "/kestrova/v2/status") return options_.status ? options_.status->statusV2JSON(request) : notFound();
    if (path == "/kestrova/v2/changes") {
      return options_.snapshot ? options_.snapshot->changesV2Response(request) : notFound();
    }
    if (path == "/kestrova/v1/snapshot") return snapshotFileResponse(request);
    // This test follows the status, changes and snapshot routes because those do not need the file
    // handler and must work without it.
    if (files == nullptr) return notFound();
    if (auto uploadID = LanFileRoutePaths::uploadStatusUploadID(path)) return files->uploadStatusResponse(*uploadID, request);
    if (auto itemID = LanFileRoutePaths::itemIDForContentPath(path)) return files->contentResponse(*itemID, request);
    return notFound();
  }
  if (method == "PUT") {
    if (files == nullptr) return notFound();
    // Chunks for replacing an item and for creating one have different paths but share one
    // handler, which needs only the upload ID. The two kinds part again at commit.
    if (auto upload = LanFileRoutePaths::replaceUploadPathComponents(path, "chunks")) {
      return files->receiveUploadChunkResponse(upload->uploadID, request);
    }
    if (auto upload = LanFileRoutePaths::createUploadPathComponents(path, "chunks")) {
      return files->receiveUploadChunkResponse(upload->uploadID, request);
    }
    if (auto itemID = LanFileRoutePaths::itemIDForContentPath(path)) return files->replaceContentResponse(*itemID, request);
    return notFound();
  }
  if (method == "POST") {
    if (path == "/kestrova/v1/snapshot/refresh") {
      return options_.snapshot ? options_.snapshot->refreshSnapshotResponse(request) : notFound();
    }
    if (files == nullptr) return notFound();
    if (auto upload = LanFileRoutePaths::replaceUploadPathComponents(path, "commit")) {
      return files->commitReplaceUploadResponse(upload->itemID, upload->uploadID, request);
    }
    if (auto upload = LanFileRoutePaths::createUploadPathComponents(path, "commit")) {
      // The captures by reference stay valid because the handler's response comes back through
      // withLock() before upload goes out of scope.
      return ProviderSnapshotAccessCoordinator::withLock(
          [&] { return files->commitCreateUploadResponse(*upload, upload->uploadID, request); });
    }
    if (auto create = LanFileRoutePaths::createPathComponents(path)) {
      return ProviderSnapshotAccessCoordinator::withLock([&] { return files->createItemResponse(*create, request); });
    }
    return notFound();
  }
  if (method == "PATCH" || method == "DELETE") {
    if (files == nullptr) return notFound();
    if (auto itemID = LanFileRoutePaths::itemIDForItemPath(path)) {
      return method == "PATCH" ? files->moveItemResponse(*itemID, request) : files->deleteItemResponse(*itemID, request);
    }
    return notFound();
  }
  return HTTPResponse::text(405, "Method Not Allowed", "");
}

HTTPResponse LanRouteTable::snapshotFileResponse(const HTTPRequest& request) const {
  const std::filesystem::path file = options_.snapshotDirectory / snapshotFileName;
  // A sealed answer needs its bytes in the body, as a file body is never sealed, so the whole
  // snapshot is read into memory. A plain request gets the open file to stream instead.
  if (requestsDirectTransport(request.headers)) return jsonBytes(bytesOf(WholeFile::read(file)));
  std::shared_ptr<LanStreamingFileReader> reader;
  try {
    reader = LanStreamingFileReader::open(file.string(), 0, std::nullopt);
  } catch (const std::system_error& failure) {
    // The error code is kept and the path added. authorizedRouteResponse() catches this as a
    // std::exception, so the path goes to the log and not to the client.
    throw std::system_error(failure.code(), "cannot open " + file.string());  // as the whole-file read says it
  }
  // The length of the file that is open: a snapshot written meanwhile replaces the path, not it.
  HTTPResponse response = jsonBytes({});
  // The response shares ownership of the reader, which keeps the file open after this function
  // returns, until the body has been sent.
  response.fileBody = HTTPFileBody{reader, reader->size()};
  return response;
}

HTTPResponse LanRouteTable::failedRequestAnswer(const LanServerLog& log, const HTTPRequest& request,
                                                const std::exception& failure) {
  // The log is optional, and the answer is the same without it. Method and path come from the
  // client, so they go through the loggable forms before they enter the line.
  if (log) {
    log(failedLogKey, "LAN API request failed: " + LanRequestLog::loggableMethod(request.method) + " " +
                          LanRequestLog::loggablePath(request.path) + ": " + failure.what());
  }
  return internalErrorAnswer();
}

}  // namespace kestrova
