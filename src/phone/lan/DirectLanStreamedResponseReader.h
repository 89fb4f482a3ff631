#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "phone/lan/DirectLanStreamingResponseHandler.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Turns the bytes of one HTTP/1.1 answer, as they arrive in pieces of any size, into a head and
// body chunks for a DirectLanStreamingResponseHandler. The body is framed by Content-Length alone;
// without it the body is every byte until the peer ends the stream (Transfer-Encoding is not
// interpreted). Body bytes are never buffered: each piece reaches the handler in the call that
// brought it, cut only at the Content-Length boundary.
//
// Head rules: it ends at the first CR LF CR LF; more than 65 536 bytes without one is refused.
// Lines split at CR LF; the status line needs a version and a decimal code (a reason phrase is
// optional and ignored, an interim 1xx counts as the answer); a field line without ":" is skipped,
// names and values are trimmed of blanks, and a later field of the same name replaces an earlier.
// Every refusal throws DirectLanSnapshotDownloaderError(invalidResponse); a handler's exception
// passes through unchanged.
class DirectLanStreamedResponseReader {
 public:
  static constexpr std::size_t kMaximumHeadBytes = 65536;

  // `url` becomes the response's URL; the handler must outlive the reader.
  DirectLanStreamedResponseReader(std::string url, DirectLanStreamingResponseHandler& handler);

  // One received piece; an empty piece does nothing.
  void consume(ByteView piece);
  // The body bytes Content-Length still announces once the head is in; 0 before the head or without
  // Content-Length. Reading no more than these into the handler's room (bodyRoom) never reads into
  // a following answer.
  std::int64_t bodyBytesDue() const;
  // `count` body bytes (at most bodyBytesDue()) that arrived straight in the handler's room.
  void consumeInRoom(std::size_t count);

  const std::optional<DirectLanHTTPResponse>& response() const { return response_; }
  std::optional<std::int64_t> expectedBodyBytes() const { return expectedBodyBytes_; }
  std::int64_t receivedBodyBytes() const { return receivedBodyBytes_; }
  // Bytes beyond Content-Length arrived and were not handed to the handler: they begin a following
  // answer (of a request sent behind this one), or the connection cannot be reused.
  bool receivedBeyondBody() const { return receivedBeyondBody_; }
  // How many: always the tail of the last piece consumed, as the body ends there.
  std::size_t bytesBeyondBody() const { return bytesBeyondBody_; }
  // Not one byte of the answer has arrived yet.
  bool receivedNothing() const { return !response_ && headerBuffer_.empty(); }
  // The head has come and so has every byte Content-Length announced (an answer without
  // Content-Length is complete only when the peer ends the stream).
  bool bodyCompleteByLength() const {
    return response_ && expectedBodyBytes_ && receivedBodyBytes_ >= *expectedBodyBytes_;
  }

 private:
  // Parses headerBuffer_, which holds the head up to and with its separator, and hands it over.
  void parseHead();
  void deliverBody(ByteView data);

  const std::string url_;
  DirectLanStreamingResponseHandler& handler_;
  Bytes headerBuffer_;
  std::optional<DirectLanHTTPResponse> response_;
  std::optional<std::int64_t> expectedBodyBytes_;
  std::int64_t receivedBodyBytes_ = 0;
  bool receivedBeyondBody_ = false;
  std::size_t bytesBeyondBody_ = 0;
};

}  // namespace kestrova
