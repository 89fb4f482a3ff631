#include "agent/server/LanRequestEngine.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "agent/server/HTTPBodyHashAlongside.h"
#include "agent/server/HTTPBodyReader.h"
#include "agent/server/LanCountingConnectionIO.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanResponseWriter.h"
#include "agent/server/RequestAuthorization.h"
#include "agent/v3/V3TransportGateRules.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/v3/V3RoutePath.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/Sha256.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// The paired-request signature's header, as the head's parser keeps names (lower case).
constexpr std::string_view signatureHeader = "x-kestrova-auth-signature";

// Equal texts by their SHA-256 digests, compared without an early exit, so the time taken tells
// nothing about where a guessed token differs.
bool digestEquals(std::string_view left, std::string_view right) {
  const auto leftDigest = Sha256::hash(left);
  const auto rightDigest = Sha256::hash(right);
  return Hmac::constantTimeEqual(leftDigest, rightDigest);
}

constexpr std::string_view pairRoutePath = "/kestrova/v2/pair";
constexpr std::string_view localRoutePrefix = "/kestrova/local/";

bool isV3Path(std::string_view path) { return path.starts_with("/kestrova/v3/") || path == "/kestrova/v3"; }

// The interim answer to "Expect: 100-continue".
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// The agent cannot serve the request for now, for a failure of its own: the phone is asked to
// come back rather than told anything of its request or its credentials.
HTTPResponse comeBackLater() {
  auto busy = HTTPResponse::text(503, "Service Unavailable", "");
  busy.headers.emplace_back("Retry-After", "1");
  return busy;
}

}  // namespace

LanRequestEngine::LanRequestEngine(Settings settings, LanRequestRouter& router, LanResponseSealer* sealer,
                                   LanRequestLog* requestLog, const Clock& clock, LanServerLog log)
    : settings_(std::move(settings)),
      router_(router),
      sealer_(sealer),
      requestLog_(requestLog),
      clock_(clock),
      log_(std::move(log)) {}

bool LanRequestEngine::serve(LanHTTPConnectionIO& io, bool mayKeepAlive) {
  auto served = serveDeferringLogLine(io, mayKeepAlive);
  if (served.logLine) writeLogLine(*served.logLine);
  return served.keepAlive;
}

void LanRequestEngine::writeLogLine(const LanRequestLogEntry& line) {
  if (requestLog_ != nullptr) requestLog_->append(line);
}

LanRequestEngine::Served LanRequestEngine::serveDeferringLogLine(LanHTTPConnectionIO& io, bool mayKeepAlive) {
  if (requestLog_ == nullptr) return {serveRequest(io, nullptr, mayKeepAlive), std::nullopt};

  const Date startedAt = clock_.now();
  const auto startedMonotonic = clock_.monotonicNow();
  LanCountingConnectionIO counting(io);
  LanRequestLogRecord record;
  Served served;
  served.keepAlive = serveRequest(counting, &record, mayKeepAlive);
  if (counting.receivedBytes() < 1) return {false, std::nullopt};

  LanRequestLogEntry& entry = served.logLine.emplace();
  entry.time = startedAt;
  entry.remote = io.remoteAddress();
  entry.transport = io.transportName();
  entry.method = record.method;
  entry.path = record.path;
  entry.auth = record.authorization.value_or("none");
  entry.status = counting.status() ? counting.status() : record.status;
  entry.bytes = counting.bodyBytes();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonicNow() - startedMonotonic);
  entry.ms = LanRequestLogEntry::milliseconds(elapsed.count());
  return served;
}

std::optional<std::pair<HTTPRequest, Bytes>> LanRequestEngine::readRequestHead(LanHTTPConnectionIO& io) const {
  Bytes buffer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t searchFrom = 0;
  std::size_t terminatorAt = std::string_view::npos;
  // Until the first byte the connection's own read time-out is the only limit: a connection that
  // waits for its request is idle, and gives its slot up when another needs it.
  io.setReadTimeLeft(std::nullopt);
  for (;;) {
    if (deadline) {
      const auto left = *deadline - clock_.monotonicNow();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      io.setReadTimeLeft(std::chrono::ceil<std::chrono::microseconds>(left));
    }
    // The terminator is looked for before the size is tested: a head whose end arrived in the read
    // that crossed the cap is still accepted.
    terminatorAt = viewOf(buffer).find(HTTPRequest::headTerminator, searchFrom);
    if (terminatorAt != std::string_view::npos) break;
    if (buffer.size() > HTTPRequest::headSizeCap) {
      // The rest of the head and its body are still on their way, how much is unknown: the close
      // waits for them (up to the limit, or the peer's close), so that they do not reset the
      // connection under the refusal before the peer has read it.
      io.bodyLeftUnread(lingeringCloseLimit);
      return std::nullopt;
    }
    searchFrom = buffer.size() < HTTPRequest::headTerminator.size()
                     ? 0
                     : buffer.size() - (HTTPRequest::headTerminator.size() - 1);
    auto bytes = io.read(headReadSize);
    if (!bytes || bytes->empty()) return std::nullopt;
    if (!deadline) deadline = clock_.monotonicNow() + headDeadline;
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
  }
  const std::string_view headText = viewOf(buffer).substr(0, terminatorAt);
  if (!UnicodeText::isWellFormedUtf8(headText)) return std::nullopt;
  Bytes prefix(buffer.begin() + static_cast<std::ptrdiff_t>(terminatorAt + HTTPRequest::headTerminator.size()),
               buffer.end());
  return std::pair{HTTPRequest::parse(headText), std::move(prefix)};
}

bool LanRequestEngine::isUploadRoute(const HTTPRequest& request) const {
  if (isV3Path(request.path) && router_.itemIndexAttached()) {
    const auto route = V3RoutePath::fromTarget(request.rawPath);
    return route && route->route == V3Route::uploadChunk && request.method == "POST";
  }
  const auto shape = router_.fileRouteShape(request.path);
  if (request.method == "PUT") return shape == LanFileRouteShape::fileContent || shape == LanFileRouteShape::uploadChunks;
  if (request.method == "POST") return shape == LanFileRouteShape::createFile;
  return false;
}

std::int64_t LanRequestEngine::routeBodyLimit(const HTTPRequest& request) const {
  if (request.path == pairRoutePath) return static_cast<std::int64_t>(DirectPairRequest::maximumBodyBytes);
  if (isV3Path(request.path) && router_.itemIndexAttached()) {
    // Only a chunk may be larger than the general limit, and never by more than its sealed envelope.
    return isUploadRoute(request) ? V3TransportGateRules::maxSealedChunkBodyBytes : bodyLimit;
  }
  return isUploadRoute(request) ? uploadBodyLimit : bodyLimit;
}

bool LanRequestEngine::canStreamRequestBody(const HTTPRequest& request) const {
  if (request.method != "PUT") return false;
  if (request.contentLength() < 1) return false;
  const auto* transport = request.header("x-kestrova-transport");
  if (transport != nullptr && *transport == "direct-v1") return false;
  if (settings_.hasDeviceRegistry &&
      (!settings_.allowsBearerWithDeviceRegistry || request.header("x-kestrova-auth") != nullptr)) {
    return false;
  }
  if (settings_.requiresEncryptedTransport) return false;
  if (settings_.token.empty()) return false;
  const auto* authorization = request.header("authorization");
  if (!digestEquals(authorization != nullptr ? *authorization : std::string(), "Bearer " + settings_.token)) return false;
  const auto shape = router_.fileRouteShape(request.path);
  return shape == LanFileRouteShape::uploadChunks || shape == LanFileRouteShape::fileContent;
}

bool LanRequestEngine::refuse(LanHTTPConnectionIO& io, int status, const std::string& reason,
                              std::string_view body) const {
  LanResponseWriter::writeResponse(HTTPResponse::text(status, reason, body), nullptr, false, sealer_, io);
  return false;
}

void LanRequestEngine::logFailure(std::string_view key, std::string_view what, const HTTPRequest& request,
                                  std::string_view description) const {
  if (!log_) return;
  // The path without its query: a query may carry what a log must not keep.
  log_(key, std::string(what) + ": " + LanRequestLog::loggableMethod(request.method) + " " +
                LanRequestLog::loggablePath(request.path) + ": " + std::string(description));
}

HTTPResponse LanRequestEngine::dispatch(HTTPRequest& request, LanHTTPConnectionIO& io, LanRequestLogRecord* record) {
  // The route table maps the errors handlers mean as answers; this is the one boundary for the rest.
  constexpr std::string_view what = "LAN API request handler failed";
  try {
    if (auto answer = router_.localControlResponse(request, io)) return std::move(*answer);
    if (auto answer = router_.pairingResponse(request, io)) return std::move(*answer);
    return router_.routeResponse(request, record);
  } catch (const LanFileAPIServerError& error) {
    if (error.errorCase() == LanFileAPIServerError::Case::originReadsBusy) return comeBackLater();
    if (error.errorCase() == LanFileAPIServerError::Case::deviceRegistryUnavailable) {
      logFailure(senderUncheckedLogKey, "LAN API request sender not checked", request, error.what());
      return comeBackLater();
    }
    logFailure(handlerFailedLogKey, what, request, error.what());
  } catch (const std::exception& error) {
    logFailure(handlerFailedLogKey, what, request, error.what());
  } catch (...) {
    logFailure(handlerFailedLogKey, what, request, "unknown error");
  }
  return HTTPResponse::text(500, "Internal Server Error", "");
}

bool LanRequestEngine::serveRequest(LanHTTPConnectionIO& io, LanRequestLogRecord* record, bool mayKeepAlive) {
  auto head = readRequestHead(io);
  if (!head) return refuse(io, 400, "Bad Request", "");
  HTTPRequest& request = head->first;
  Bytes& bodyPrefix = head->second;
  const std::size_t bytesAfterHead = bodyPrefix.size();
  request.arrivedOverTLS = io.isSecureTransport();
  request.peerIsLoopback = io.peerIsLoopback();
  request.remoteAddress = io.remoteAddress();

  if (record != nullptr) {
    record->method = LanRequestLog::loggableMethod(request.method);
    record->path = LanRequestLog::loggablePath(request.rawPath);
  }

  // A head two servers could read two ways is refused before anything in it is believed.
  if (request.malformed) return refuse(io, 400, "Bad Request", "");
  // A body this server cannot frame is never read, and what follows it is never taken for a request.
  if (request.hasTransferCoding()) return refuse(io, 501, "Not Implemented", "");
  const std::int64_t length = request.contentLength();
  if (length < 0) return refuse(io, 400, "Bad Request", "");

  // The local-control and pair routes have credentials of their own (or none): the route's pre-body
  // refusal below checks what can be checked on their head.
  const bool pairRoute = request.path == pairRoutePath;
  const bool openRoute = pairRoute || request.path.starts_with(localRoutePrefix);
  // Whatever of the declared body did not come with the head: a refusal from here on leaves it
  // unread, and the connection's close waits for it (not for a body that waits for the go-ahead).
  const bool waitsForGoAhead = bodyPrefix.empty() && request.expectsContinue();
  const std::uint64_t bodyStillToCome =
      static_cast<std::uint64_t>(length) > bytesAfterHead && !waitsForGoAhead ? static_cast<std::uint64_t>(length) - bytesAfterHead : 0;
  io.bodyLeftUnread(static_cast<std::size_t>(std::min<std::uint64_t>(bodyStillToCome, lingeringCloseLimit)));
  bool allowedBeforeBody = true;
  try {
    allowedBeforeBody = openRoute || router_.preBodyAuthorization(request, record);
  } catch (const LanFileAPIServerError& error) {
    if (error.errorCase() != LanFileAPIServerError::Case::deviceRegistryUnavailable) throw;
    logFailure(senderUncheckedLogKey, "LAN API request sender not checked", request, error.what());
    if (record != nullptr) record->status = 503;
    LanResponseWriter::writeResponse(comeBackLater(), nullptr, false, sealer_, io);
    return false;
  }
  if (!allowedBeforeBody) {
    const auto decision = request.headReplayed ? RequestAuthorization::replayed : RequestAuthorization::unauthorized;
    if (record != nullptr) {
      record->authorization = std::string(requestAuthorizationText(decision));
      record->status = 401;
    }
    const std::string word = request.headReplayed ? "replayed request" : "unauthorized";
    const bool bareText = isV3Path(request.path) && router_.itemIndexAttached();
    return refuse(io, 401, "Unauthorized", bareText ? word : word + "\n");
  }

  // Refusals of the route itself come before the body too: nothing a refused request sends is read.
  if (auto refusal = router_.preBodyRefusal(request, record)) {
    if (record != nullptr) record->status = refusal->status;
    LanResponseWriter::writeResponse(*refusal, nullptr, false, sealer_, io);
    return false;
  }
  // Anyone may send a pairing request: it holds its connection's slot only once read whole. A
  // connection whose slot a newcomer took meanwhile runs nothing of what it read, and ends.
  if (!pairRoute && !io.requestAuthenticated()) return false;

  const std::int64_t limit = routeBodyLimit(request);
  if (length > limit) {
    if (record != nullptr) record->status = 413;
    return refuse(io, 413, "Payload Too Large",
                  limit <= bodyLimit ? "request body exceeds " + std::to_string(limit) + " bytes\n"
                                     : "request body exceeds the per-chunk limit of " + std::to_string(limit) + " bytes\n");
  }

  // A client that asked for the go-ahead before sending its body (curl does above 1 MiB) gets it once
  // the body is welcome; without it, such a client waits a second on every upload.
  if (length > 0 && bodyPrefix.empty() && request.expectsContinue()) {
    if (!io.write(ByteView(reinterpret_cast<const std::uint8_t*>(continueLine.data()), continueLine.size()))) {
      return false;
    }
  }

  io.bodyLeftUnread(0);  // the body is read from here on
  if (bodyPrefix.size() > static_cast<std::uint64_t>(length)) bodyPrefix.resize(static_cast<std::size_t>(length));
  // 30 s plus one second per 65536 declared bytes, fractions included; a pairing request, small and
  // from anyone, gets the head's own deadline.
  const auto deadline = pairRoute ? clock_.monotonicNow() + pairingBodyDeadline
                                  : clock_.monotonicNow() + std::chrono::seconds(30) +
                                        std::chrono::microseconds(length * 1'000'000 / 65536);
  auto reader = std::make_shared<HTTPBodyReader>(io, std::move(bodyPrefix), length, deadline, clock_);

  // The body as received, and its hash, which a follower reads from the body's buffer as it fills.
  // The body is declared first, so the hash always goes before it on every way out; once moved into
  // the request (declared before both), the buffer outlives the hash all the more. A signed body's
  // hash is what the signature check reads first. Kept until the answer is written: a V3 chunk's hash
  // is finished beside the route, which opens the sealed chunk meanwhile.
  Bytes body;
  std::optional<HTTPBodyHashAlongside> bodyHash;
  if (canStreamRequestBody(request)) {
    request.bodyReader = reader;
  } else {
    // The length is within the route's limit: one allocation of its size, touched only as bytes arrive.
    body.reserve(static_cast<std::size_t>(length));
    // A body read ahead while the request before it was answered was hashed as it came, and a
    // sealed chunk opened meanwhile.
    std::function<std::string()> digestReadAhead;
    if (request.header(signatureHeader) != nullptr) {
      auto readAhead = io.readAheadBody(static_cast<std::size_t>(length), bytesAfterHead);
      digestReadAhead = std::move(readAhead.digest);
      request.bodyOpenedAhead = std::move(readAhead.worked);
      if (!digestReadAhead) bodyHash.emplace(body.data(), static_cast<std::size_t>(length));
    }
    // Received in place: the buffer grows by bodyReadSize at a time (each byte zeroed once, never
    // far ahead of what arrived) and `filled` says how much of it the peer wrote.
    std::size_t filled = 0;
    while (reader->remaining() > 0) {
      if (filled == body.size()) {
        body.resize(std::min(static_cast<std::size_t>(length), body.size() + bodyReadSize));
      }
      const auto count = reader->readInto(body.data() + filled, body.size() - filled);
      if (!count) return refuse(io, 400, "Bad Request", "");
      filled += *count;
      if (bodyHash) bodyHash->received(filled);
    }
    body.resize(filled);
    request.body = std::move(body);
    if (digestReadAhead) {
      request.bodyDigestMemo =
          HTTPRequest::BodyDigestMemo{request.body.data(), request.body.size(), {}, std::move(digestReadAhead)};
    } else if (bodyHash) {
      HTTPRequest::BodyDigestMemo memo{request.body.data(), request.body.size(), {}, {}};
      if (isV3Path(request.path) && isUploadRoute(request)) {
        memo.pending = bodyHash->finishAlongside(request.body.size());
      } else {
        memo.lowerHex = bodyHash->finish(request.body.size());
      }
      request.bodyDigestMemo = std::move(memo);
    }
  }

  const auto* keepAliveHeader = request.header("x-kestrova-keep-alive");
  const bool keepAliveAsked = mayKeepAlive && keepAliveHeader != nullptr && *keepAliveHeader == "1" &&
                              io.isSecureTransport() && static_cast<std::uint64_t>(length) >= bytesAfterHead;
  // With the whole body in hand, the next chunk of an upload is read while this one is answered,
  // and opened as it comes when its route opens its own sealed body.
  if (keepAliveAsked && !request.bodyReader && isUploadRoute(request)) {
    io.readAheadWhileAnswering([this](const HTTPRequest& nextHead) { return router_.sealedBodyOpening(nextHead); });
  }

  if (pairRoute && !io.requestReadWhole()) return false;
  HTTPResponse response = dispatch(request, io, record);
  if (record != nullptr) record->status = response.status;
  request.bodyReader.reset();

  while (reader->remaining() > 0) {
    if (!reader->read(bodyReadSize)) break;
  }
  // What is left of a body that could not be read would be taken for the next request.
  const bool keepAlive = keepAliveAsked && reader->remaining() == 0;

  bool written = false;
  if (response.fileBody) {
    std::optional<std::string> readFailure;
    written = LanResponseWriter::writeFileResponse(response, *response.fileBody, keepAlive, io, &readFailure);
    if (readFailure) logFailure(bodyReadFailedLogKey, "LAN API file answer cut short", request, *readFailure);
  } else {
    written = LanResponseWriter::writeResponse(std::move(response), &request, keepAlive, sealer_, io);
  }
  return written && keepAlive;
}

}  // namespace kestrova
