#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanResponseSealer.h"

namespace kestrova {

// Turns an HTTPResponse into bytes on a connection. The head is
//   HTTP/1.1 <status> <reason>\r\n
//   Content-Length: <n>\r\n
//   Content-Type: <type>\r\n
//   <each of headers, in order>\r\n
//   Connection: keep-alive | close\r\n
//   \r\n
// and nothing else (no Date, no Server). No single write carries more than one slice of 1 MiB, and a
// file body is held in memory one slice at a time.
class LanResponseWriter {
 public:
  static constexpr std::size_t sliceSize = 1048576;
  static constexpr std::string_view binaryEnvelopeContentType = "application/vnd.kestrova.envelope+binary";
  static constexpr std::string_view jsonEnvelopeContentType = "application/vnd.kestrova.direct-envelope+json";

  // Head and body as one buffer. For a request that arrived sealed ("X-Kestrova-Transport:
  // direct-v1"): a 2xx body is sealed (an answer that cannot be sealed becomes 400 with
  // {"error":"bad_request"}); any other status except 401, 405 and 426 is redacted. Without a sealer
  // nothing can be sealed, so such 2xx answers get that 400 and error bodies are left out, never sent
  // in the clear. `request` may be null (the engine's own refusals), and then nothing is changed.
  static Bytes httpResponseData(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                                LanResponseSealer* sealer);

  static std::string head(int status, const std::string& reason, std::int64_t contentLength,
                          const std::string& contentType, const std::vector<std::pair<std::string, std::string>>& headers,
                          bool keepAlive);

  // What httpResponseData() sends, written without first joining head and body: the head and as
  // much of the body as fills the first slice leave in one write, the rest in slices as it lies.
  // The same writes as writeInSlices(httpResponseData(...)). False at the first failed write; after
  // the last one, runs the answer's `delivered`.
  static bool writeResponse(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                            LanResponseSealer* sealer, LanHTTPConnectionIO& io);
  // The same, taking the response's body: an answer that is sealed is sealed where its body lies
  // instead of in a copy (the bytes on the wire are the same).
  static bool writeResponse(HTTPResponse&& response, const HTTPRequest* request, bool keepAlive,
                            LanResponseSealer* sealer, LanHTTPConnectionIO& io);

  // One call of the connection's write.
  static bool write(ByteView bytes, LanHTTPConnectionIO& io);
  // Slices of sliceSize, stopping at the first that fails. True at once for no bytes.
  static bool writeInSlices(ByteView bytes, LanHTTPConnectionIO& io);
  // The head with fileBody.length as Content-Length (never sealed), then the file in slices; a body
  // that fits in one slice together with the head leaves in the same write as the head. A larger
  // body on a connection with a plain socket (fileBodySocket()) is sent by the kernel from the
  // file (LanStreamingFileReader::sendTo), up to four slices per call and no more than the socket
  // takes at once, held to its send time-out as one rule for the whole body (SocketSendWindow),
  // never through write(). False
  // when a write or a read fails or the file ends early; the reader is closed in every case. When a
  // read throws, its description goes to `readFailure` (when given), since the peer only sees a
  // short body.
  static bool writeFileResponse(const HTTPResponse& response, const HTTPFileBody& fileBody, bool keepAlive,
                                LanHTTPConnectionIO& io, std::optional<std::string>* readFailure = nullptr);

 private:
  // The head and the body as they will be sent: the response's own body, or a sealed, redacted or
  // refusal body in its place.
  struct Prepared {
    std::string head;
    const Bytes* originalBody = nullptr;
    Bytes replacedBody;
    Bytes replacedBodyBulk;    // sent right after replacedBody (a sealed box after its envelope header)
    Bytes replacedBodySuffix;  // sent right after the bulk (the tag of a box sealed in place)
    bool bodyReplaced = false;
    std::size_t bodySize() const {
      return bodyReplaced ? replacedBody.size() + replacedBodyBulk.size() + replacedBodySuffix.size()
                          : originalBody->size();
    }
  };
  // With `takenBody` (the response's own body, which the caller gives up) a sealed answer is sealed
  // where that body lies; without, a copy is sealed.
  static Prepared prepare(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                          LanResponseSealer* sealer, Bytes* takenBody = nullptr);
  static bool writePrepared(const Prepared& prepared, const HTTPResponse& response, LanHTTPConnectionIO& io);
};

}  // namespace kestrova
