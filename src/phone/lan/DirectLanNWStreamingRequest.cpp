#include "phone/lan/DirectLanNWStreamingRequest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "phone/lan/DirectLanPinnedTLSConnection.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectLanStreamedResponseReader.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds idleLimit(double timeoutInterval) {
  const double seconds = std::isfinite(timeoutInterval) && timeoutInterval > 0 ? std::min(timeoutInterval, 86'400.0) : 60.0;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Failures of the connection itself, which a connection from the pool may show because the Mac
// closed it while idle. A stop is the caller's decision, not a fault of the connection.
bool isConnectionFailure(const std::exception& error) {
  const auto* urlError = dynamic_cast<const URLError*>(&error);
  return urlError != nullptr && urlError->code() != URLErrorCode::cancelled;
}

}  // namespace

DirectLanNWStreamingRequest::DirectLanNWStreamingRequest(DirectLanURLRequest request, std::optional<Bytes> body,
                                                         DirectLanServerTrustPolicy serverTrustPolicy,
                                                         DirectLanStreamingResponseHandler& handler, DirectLanKeepAlivePool& pool)
    : request_(std::move(request)),
      ownedBody_(std::move(body)),
      serverTrustPolicy_(std::move(serverTrustPolicy)),
      handler_(handler),
      pool_(pool) {
  if (ownedBody_) body_ = ByteView(*ownedBody_);
}

DirectLanNWStreamingRequest::DirectLanNWStreamingRequest(DirectLanURLRequest request, ByteView body,
                                                         DirectLanServerTrustPolicy serverTrustPolicy,
                                                         DirectLanStreamingResponseHandler& handler, DirectLanKeepAlivePool& pool)
    : request_(std::move(request)),
      body_(body),
      serverTrustPolicy_(std::move(serverTrustPolicy)),
      handler_(handler),
      pool_(pool) {}

bool DirectLanNWStreamingRequest::wantsKeepAlive() const {
  return request_.value(DirectLanKeepAlive::requestHeader) == "1";
}

std::string DirectLanNWStreamingRequest::poolKey() const {
  return endpointHost_ + ":" + std::to_string(endpointPort_) + ":" +
         serverTrustPolicy_.pinnedCertificateSHA256Hex.value_or("");
}

DirectLanHTTPResponse DirectLanNWStreamingRequest::run(std::stop_token stop) {
  const auto url = URLComponents::parse(request_.url);
  if (!url || !url->host || url->decodedHost().empty()) throw DirectLanSnapshotDownloaderError::invalidResponse();
  endpointHost_ = url->decodedHost();
  hostForHeader_ = *url->host;
  if (url->port && !url->port->empty()) {
    unsigned port = 0;
    const auto& text = *url->port;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port > 65535) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    endpointPort_ = static_cast<std::uint16_t>(port);
  }
  const bool keepAlive = wantsKeepAlive();
  const auto idle = idleLimit(request_.timeoutInterval);
  // A small body travels in the head's write; a large one is sent from where it lies, after the head.
  std::string head = DirectLanPinnedHTTPSDataLoader::makeHTTPRequestHead(
      request_, hostForHeader_, body_ ? std::optional<std::size_t>(body_->size()) : std::nullopt, keepAlive);
  const bool bodyApart = body_ && body_->size() > kBodyJoinedToHeadBytes;
  if (body_ && !bodyApart) head.append(reinterpret_cast<const char*>(body_->data()), body_->size());
  const ByteView headBytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());

  std::unique_ptr<DirectLanPinnedTLSConnection> connection;
  bool reused = false;
  if (keepAlive) {
    auto pooled = pool_.take(poolKey());
    if (auto* tls = dynamic_cast<DirectLanPinnedTLSConnection*>(pooled.get())) {
      pooled.release();
      connection.reset(tls);
      reused = true;
    }
  }

  // Not cleared: only the bytes received are read. Once the head is in, a handler with room of its
  // own takes the body straight from the connection and this buffer is left alone.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kMaximumReceiveBytes]);
  for (;;) {
    DirectLanStreamedResponseReader reader(request_.url, handler_);
    try {
      if (!connection) {
        connection = DirectLanPinnedTLSConnection::open(endpointHost_, std::to_string(endpointPort_), serverTrustPolicy_,
                                                        SteadyClock::now() + idle, stop);
      }
      connection->sendAll(headBytes, SteadyClock::now() + idle, stop);
      if (bodyApart) connection->sendAll(*body_, SteadyClock::now() + idle, stop);
      for (;;) {
        const std::int64_t due = reader.bodyBytesDue();
        const auto room = due > 0 ? handler_.bodyRoom(static_cast<std::size_t>(std::min<std::int64_t>(due, kMaximumReceiveBytes)))
                                  : std::span<std::uint8_t>();
        std::size_t count = 0;
        if (!room.empty()) {
          count = connection->receiveSome(room.data(), room.size(), SteadyClock::now() + idle, stop);
          reader.consumeInRoom(count);
        } else {
          count = connection->receiveSome(buffer.get(), kMaximumReceiveBytes, SteadyClock::now() + idle, stop);
          if (count > 0) reader.consume(ByteView(buffer.get(), count));
        }
        if (reader.bodyCompleteByLength()) break;
        if (count == 0) {
          if (reader.response() && !reader.expectedBodyBytes()) break;
          throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
        }
      }
    } catch (const std::exception& error) {
      if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The request was cancelled.");
      if (reused && reader.receivedNothing() && isConnectionFailure(error)) {
        reused = false;
        connection.reset();
        continue;
      }
      throw;
    }

    servedOnReused_ = reused;
    const auto& response = *reader.response();
    const bool reusable = keepAlive && !reader.receivedBeyondBody() &&
                          UnicodeText::lowercased(response.value("Connection").value_or("")) == "keep-alive" &&
                          reader.expectedBodyBytes() && reader.receivedBodyBytes() == *reader.expectedBodyBytes();
    if (reusable) pool_.put(std::move(connection), poolKey());
    return response;
  }
}

}  // namespace kestrova
