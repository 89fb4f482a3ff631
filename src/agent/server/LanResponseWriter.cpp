#include "agent/server/LanResponseWriter.h"

#include <algorithm>
#include <exception>

#include "platform/net/SocketCalls.h"
#include "platform/net/SocketSendWindow.h"

namespace kestrova {
namespace {

constexpr std::string_view directTransportValue = "direct-v1";
constexpr std::string_view sealFailureBody = R"({"error":"bad_request"})";

bool arrivedSealed(const HTTPRequest& request) {
  const auto* transport = request.header("x-kestrova-transport");
  return transport != nullptr && *transport == directTransportValue;
}

// Closes the reader on every way out of a file answer.
struct ReaderCloser {
  LanStreamingFileReader* reader;
  ~ReaderCloser() {
    if (reader != nullptr) reader->close();
  }
};

}  // namespace

std::string LanResponseWriter::head(int status, const std::string& reason, std::int64_t contentLength,
                                    const std::string& contentType,
                                    const std::vector<std::pair<std::string, std::string>>& headers, bool keepAlive) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  text += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  text += "Content-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  text += "\r\n";
  return text;
}

LanResponseWriter::Prepared LanResponseWriter::prepare(const HTTPResponse& response, const HTTPRequest* request,
                                                      bool keepAlive, LanResponseSealer* sealer, Bytes* takenBody) {
  int status = response.status;
  std::string reason = response.reason;
  std::string contentType = response.contentType;
  Prepared prepared;
  prepared.originalBody = &response.body;
  Bytes& replacedBody = prepared.replacedBody;

  if (request != nullptr && arrivedSealed(*request)) {
    const bool success = status >= 200 && status <= 299;
    if (success) {
      bool sealed = false;
      if (sealer != nullptr) {
        try {
          const LanResponseSealer::ResponseMetadata metadata{status, response.headerValue("Content-Range"),
                                                             response.headerValue("ETag")};
          auto sealedBody = sealer->encryptedResponseParts(takenBody != nullptr ? std::move(*takenBody) : response.body,
                                                           response.contentType, *request, metadata);
          replacedBody = std::move(sealedBody.prefix);
          prepared.replacedBodyBulk = std::move(sealedBody.bulk);
          prepared.replacedBodySuffix = std::move(sealedBody.suffix);
          contentType = sealer->usesBinaryEnvelope(*request) ? std::string(binaryEnvelopeContentType)
                                                             : std::string(jsonEnvelopeContentType);
          sealed = true;
        } catch (...) {
          sealed = false;  // answered below as a bad request; the failure goes no further
        }
      }
      if (!sealed) {
        status = 400;
        reason = "Bad Request";
        replacedBody = bytesOf(sealFailureBody);
        prepared.replacedBodyBulk.clear();
        prepared.replacedBodySuffix.clear();
        contentType = "application/json";
      }
      prepared.bodyReplaced = true;
    } else if (status != 401 && status != 405 && status != 426) {
      if (sealer != nullptr) {
        auto [redactedBody, redactedType] = sealer->redactedErrorBody(response, *request);
        replacedBody = std::move(redactedBody);
        contentType = std::move(redactedType);
      }
      prepared.bodyReplaced = true;
    }
  }

  prepared.head = head(status, reason, static_cast<std::int64_t>(prepared.bodySize()), contentType,
                       response.headers, keepAlive);
  return prepared;
}

namespace {

// The answer's pieces in order: head, then the body as it lies (one to three buffers).
std::vector<ByteView> answerPieces(const std::string& head, const HTTPResponse& response, const Bytes& replaced,
                                   const Bytes& replacedBulk, const Bytes& replacedSuffix, bool bodyReplaced) {
  std::vector<ByteView> pieces{ByteView(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())};
  if (bodyReplaced) {
    pieces.emplace_back(replaced);
    pieces.emplace_back(replacedBulk);
    pieces.emplace_back(replacedSuffix);
  } else {
    pieces.emplace_back(response.body);
  }
  std::erase_if(pieces, [](ByteView piece) { return piece.empty(); });
  return pieces;
}

}  // namespace

Bytes LanResponseWriter::httpResponseData(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                                          LanResponseSealer* sealer) {
  const Prepared prepared = prepare(response, request, keepAlive, sealer);
  Bytes data;
  data.reserve(prepared.head.size() + prepared.bodySize());
  for (const ByteView piece : answerPieces(prepared.head, response, prepared.replacedBody, prepared.replacedBodyBulk,
                                           prepared.replacedBodySuffix, prepared.bodyReplaced)) {
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

bool LanResponseWriter::writeResponse(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                                      LanResponseSealer* sealer, LanHTTPConnectionIO& io) {
  return writePrepared(prepare(response, request, keepAlive, sealer), response, io);
}

bool LanResponseWriter::writeResponse(HTTPResponse&& response, const HTTPRequest* request, bool keepAlive,
                                      LanResponseSealer* sealer, LanHTTPConnectionIO& io) {
  // Only a body that will be sealed is taken; any other answer is sent from the response as it is.
  const bool seals = request != nullptr && arrivedSealed(*request) && response.status >= 200 && response.status <= 299;
  return writePrepared(prepare(response, request, keepAlive, sealer, seals ? &response.body : nullptr), response, io);
}

bool LanResponseWriter::writePrepared(const Prepared& prepared, const HTTPResponse& response, LanHTTPConnectionIO& io) {
  const auto pieces = answerPieces(prepared.head, response, prepared.replacedBody, prepared.replacedBodyBulk,
                                           prepared.replacedBodySuffix, prepared.bodyReplaced);
  // Slices of the answer as if it were one buffer, each handed over as the parts of the pieces it
  // covers: the head and the start of the body leave in one write without being joined here, and a
  // sealed answer of many MiB is written from where it lies.
  std::vector<ByteView> slice;
  std::size_t room = sliceSize;
  for (ByteView piece : pieces) {
    while (!piece.empty()) {
      const std::size_t taken = std::min(room, piece.size());
      slice.push_back(piece.first(taken));
      piece = piece.subspan(taken);
      room -= taken;
      if (room == 0) {
        if (!io.writePieces(slice)) return false;
        slice.clear();
        room = sliceSize;
      }
    }
  }
  if (!slice.empty() && !io.writePieces(slice)) return false;
  if (response.delivered) response.delivered();
  return true;
}

bool LanResponseWriter::write(ByteView bytes, LanHTTPConnectionIO& io) { return io.write(bytes); }

bool LanResponseWriter::writeInSlices(ByteView bytes, LanHTTPConnectionIO& io) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += sliceSize) {
    if (!io.write(bytes.subspan(offset, std::min(sliceSize, bytes.size() - offset)))) return false;
  }
  return true;
}

bool LanResponseWriter::writeFileResponse(const HTTPResponse& response, const HTTPFileBody& fileBody, bool keepAlive,
                                          LanHTTPConnectionIO& io, std::optional<std::string>* readFailure) {
  ReaderCloser closer{fileBody.reader.get()};
  const std::string headText =
      head(response.status, response.reason, fileBody.length, response.contentType, response.headers, keepAlive);
  const ByteView headBytes(reinterpret_cast<const std::uint8_t*>(headText.data()), headText.size());
  if (fileBody.length < 1) return write(headBytes, io);
  if (fileBody.reader == nullptr) {
    write(headBytes, io);
    return false;
  }

  // A failed or timed-out read: the peer sees a short body and the connection closes.
  const auto readSlice = [&](std::int64_t wanted) -> std::optional<Bytes> {
    try {
      return fileBody.reader->read(static_cast<std::size_t>(std::min<std::int64_t>(wanted, sliceSize)));
    } catch (const std::exception& error) {
      if (readFailure != nullptr) *readFailure = std::string(error.what());
    } catch (...) {
      if (readFailure != nullptr) *readFailure = std::string("unknown error");
    }
    return std::nullopt;
  };

  std::int64_t remaining = fileBody.length;
  // A body that fits in one slice with the head leaves in the same write: a separate small head
  // would be a segment of its own and a wasted round of the peer's reads.
  if (static_cast<std::uint64_t>(remaining) + headText.size() <= sliceSize) {
    auto slice = readSlice(remaining);
    if (!slice) {
      write(headBytes, io);
      return false;
    }
    Bytes answer;
    answer.reserve(headText.size() + slice->size());
    answer.insert(answer.end(), headText.begin(), headText.end());
    answer.insert(answer.end(), slice->begin(), slice->end());
    if (!io.write(answer)) return false;
    remaining -= static_cast<std::int64_t>(slice->size());
    if (slice->empty()) return false;  // the file ended before the announced length
  } else if (!write(headBytes, io)) {
    return false;
  }

  // On a plain socket the kernel sends the file's pages itself: no read into this process and no
  // write out of it.
  if (const int socket = io.fileBodySocket(); socket >= 0) {
    // Several slices a call: the kernel still moves the pages a slice at a time at most.
    constexpr std::int64_t sendSize = 4 * static_cast<std::int64_t>(sliceSize);
    // Each call waits for room first and asks no more than fits: a peer that stopped reading ends
    // the answer one send time-out after it stopped, not one time-out per call.
    SocketSendWindow window(socket, SocketCalls::sendTimeout(socket));
    while (remaining > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining, sendSize));
      const std::size_t size = window.blockingSendSize(wanted);
      if (size == 0) return false;
      LanStreamingFileReader::Sent sent;
      try {
        sent = fileBody.reader->sendTo(socket, size);
      } catch (const std::exception& error) {
        if (readFailure != nullptr) *readFailure = std::string(error.what());
        return false;
      } catch (...) {
        if (readFailure != nullptr) *readFailure = std::string("unknown error");
        return false;
      }
      window.sent(sent.bytes);
      if (sent.bytes > 0) io.sentThroughSocket(sent.bytes);
      remaining -= static_cast<std::int64_t>(sent.bytes);
      if (sent.socketFailed) return false;
      if (sent.unsupported) break;  // the rest goes through reads and writes
      if (sent.bytes == 0) return false;  // the file ended before the announced length
    }
  }

  while (remaining > 0) {
    auto slice = readSlice(remaining);
    if (!slice) return false;
    if (slice->empty()) return false;  // the file ended before the announced length
    if (!io.write(*slice)) return false;
    remaining -= static_cast<std::int64_t>(slice->size());
  }
  return true;
}

}  // namespace kestrova
