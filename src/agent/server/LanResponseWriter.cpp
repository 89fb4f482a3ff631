#include "agent/server/LanResponseWriter.h"

#include <algorithm>
#include <exception>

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

Bytes LanResponseWriter::httpResponseData(const HTTPResponse& response, const HTTPRequest* request, bool keepAlive,
                                          LanResponseSealer* sealer) {
  int status = response.status;
  std::string reason = response.reason;
  const Bytes* body = &response.body;
  std::string contentType = response.contentType;
  Bytes replacedBody;

  if (request != nullptr && arrivedSealed(*request)) {
    const bool success = status >= 200 && status <= 299;
    if (success) {
      bool sealed = false;
      if (sealer != nullptr) {
        try {
          const LanResponseSealer::ResponseMetadata metadata{status, response.headerValue("Content-Range"),
                                                             response.headerValue("ETag")};
          replacedBody = sealer->encryptedResponseBody(response.body, response.contentType, *request, metadata);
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
        contentType = "application/json";
      }
      body = &replacedBody;
    } else if (status != 401 && status != 405 && status != 426) {
      if (sealer != nullptr) {
        auto [redactedBody, redactedType] = sealer->redactedErrorBody(response, *request);
        replacedBody = std::move(redactedBody);
        contentType = std::move(redactedType);
      }
      body = &replacedBody;
    }
  }

  const std::string headText =
      head(status, reason, static_cast<std::int64_t>(body->size()), contentType, response.headers, keepAlive);
  Bytes data;
  data.reserve(headText.size() + body->size());
  data.insert(data.end(), headText.begin(), headText.end());
  data.insert(data.end(), body->begin(), body->end());
  return data;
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
  if (!write(ByteView(reinterpret_cast<const std::uint8_t*>(headText.data()), headText.size()), io)) return false;
  if (fileBody.length < 1) return true;
  if (fileBody.reader == nullptr) return false;

  std::int64_t remaining = fileBody.length;
  while (remaining > 0) {
    Bytes slice;
    try {
      slice = fileBody.reader->read(static_cast<std::size_t>(std::min<std::int64_t>(remaining, sliceSize)));
    } catch (const std::exception& error) {
      // A failed or timed-out read: the peer sees a short body and the connection closes.
      if (readFailure != nullptr) *readFailure = std::string(error.what());
      return false;
    } catch (...) {
      if (readFailure != nullptr) *readFailure = std::string("unknown error");
      return false;
    }
    if (slice.empty()) return false;  // the file ended before the announced length
    if (!io.write(slice)) return false;
    remaining -= static_cast<std::int64_t>(slice.size());
  }
  return true;
}

}  // namespace kestrova
