#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanRequestLogEntry.h"
#include "agent/server/LanRequestLogRecord.h"
#include "agent/server/LanRequestRouter.h"
#include "agent/server/LanResponseSealer.h"
#include "agent/server/LanServerLog.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Serves exactly one HTTP/1.1 request on an open connection: reads the head (16 KiB reads, refused
// past 65536 bytes without CR LF CR LF or 10 s after its first bytes, each read waiting no longer
// than the time left to that deadline, as the body's reads do to theirs; a malformed head, see
// HTTPRequest::malformed, is answered 400 before anything else), runs the pre-body gate and the
// route's own refusals on the head (retired routes, unsigned V3 requests, local-control requests
// from another machine or without the channel's token, pairing requests over plain HTTP), tells
// the connection once the request has proved who sent it (every request past those checks but a
// pairing one, which anyone may send, and which tells it once its body is read whole) and ends the
// connection unanswered, running nothing, when the connection lost its slot before that; reads or
// hands on the body within the route's limit
// (routeBodyLimit()) and deadline (30 s plus 1 s per 64 KiB declared; pairingBodyDeadline for the
// pair route),
// asks the router for the answer, drains what the handler left unread and writes the answer. A
// request refused before its body is answered without a body byte read, and the connection ends
// once the rest of the declared body has come (up to lingeringCloseLimit, within the close's time):
// among them one with a Transfer-Encoding (501) and one whose Content-Length is not digits only or
// differs between two lines (400). A head refused over its size cap is followed by an unknown
// rest: its connection's close waits for up to lingeringCloseLimit bytes, or the peer's close.
// Never more than the declared length is read as the body. The engine's own refusals are
// text/plain with "Connection: close". Safe to use from many connections at once.
//
// The engine is the one boundary for what a handler throws: LanFileAPIServerError originReadsBusy
// is answered 503 with "Retry-After: 1", and so is deviceRegistryUnavailable (the agent could not
// check who sent the request, before or after its body), logged under senderUncheckedLogKey with
// the method and the path; anything else is answered 500 with an empty body and
// logged under handlerFailedLogKey with the method and the path (never the query). A file
// answer whose read fails part way ends the connection with a short body and is logged under
// bodyReadFailedLogKey. Either way the request-log line follows, with the status that was sent.
class LanRequestEngine {
 public:
  static constexpr std::size_t headReadSize = 16384;
  static constexpr std::chrono::seconds headDeadline{10};
  static constexpr std::chrono::seconds pairingBodyDeadline{10};
  static constexpr std::int64_t bodyLimit = 1048576;
  static constexpr std::int64_t uploadBodyLimit = 67108864;
  static constexpr std::size_t bodyReadSize = 1048576;
  // At most this much of a body refused unread is waited for before its connection closes.
  static constexpr std::size_t lingeringCloseLimit = 4 * 1048576;
  static constexpr std::string_view handlerFailedLogKey = "request-handler-failed";
  static constexpr std::string_view bodyReadFailedLogKey = "response-body-read-failed";
  static constexpr std::string_view senderUncheckedLogKey = "request-sender-unchecked";

  // What the body decisions read of the server's configuration.
  struct Settings {
    std::string token;                // bearer token; empty when none is required
    bool hasDeviceRegistry = false;   // a paired-device registry is configured
    bool allowsBearerWithDeviceRegistry = false;
    bool requiresEncryptedTransport = false;
  };

  // `requestLog` and `sealer` may be null, `log` empty. Every reference must outlive the engine.
  LanRequestEngine(Settings settings, LanRequestRouter& router, LanResponseSealer* sealer, LanRequestLog* requestLog,
                   const Clock& clock, LanServerLog log = {});

  // Serves one request and says whether the connection may carry another (only ever true on TLS
  // when the client asked for keep-alive). With a request log, appends one line unless the peer
  // sent no byte at all. `mayKeepAlive` false: the connection ends after this request whatever the
  // client asked, and the answer says "Connection: close".
  bool serve(LanHTTPConnectionIO& io, bool mayKeepAlive = true);

  struct Served {
    bool keepAlive = false;
    std::optional<LanRequestLogEntry> logLine;  // none without a request log or when the peer sent nothing
  };
  // As serve(), but hands the request-log line back instead of writing it, so that the caller can
  // first give back what the connection holds (its slot): a slow log must never hold one.
  Served serveDeferringLogLine(LanHTTPConnectionIO& io, bool mayKeepAlive = true);
  // Appends a line from serveDeferringLogLine() to the request log. Never throws.
  void writeLogLine(const LanRequestLogEntry& line);

  // The parsed head and the bytes that followed it in the last read, or nothing.
  std::optional<std::pair<HTTPRequest, Bytes>> readRequestHead(LanHTTPConnectionIO& io) const;

  bool isUploadRoute(const HTTPRequest& request) const;
  bool canStreamRequestBody(const HTTPRequest& request) const;
  // The longest body the route a request names accepts, known before any body byte is read: a V3
  // upload-chunk request's sealed envelope (V3TransportGateRules::maxSealedChunkBodyBytes), 64 MiB
  // for the other upload routes, 16 KiB for a pairing request (DirectPairRequest::maximumBodyBytes),
  // 1 MiB for everything else. A longer declared length is answered
  // 413 unread.
  std::int64_t routeBodyLimit(const HTTPRequest& request) const;

 private:
  bool serveRequest(LanHTTPConnectionIO& io, LanRequestLogRecord* record, bool mayKeepAlive);
  HTTPResponse dispatch(HTTPRequest& request, LanHTTPConnectionIO& io, LanRequestLogRecord* record);
  bool refuse(LanHTTPConnectionIO& io, int status, const std::string& reason, std::string_view body) const;
  void logFailure(std::string_view key, std::string_view what, const HTTPRequest& request,
                  std::string_view description) const;

  const Settings settings_;
  LanRequestRouter& router_;
  LanResponseSealer* const sealer_;
  LanRequestLog* const requestLog_;
  const Clock& clock_;
  const LanServerLog log_;
};

}  // namespace kestrova
