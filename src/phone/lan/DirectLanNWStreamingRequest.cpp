#include "phone/lan/DirectLanNWStreamingRequest.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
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

DirectLanNWStreamingRequest::~DirectLanNWStreamingRequest() {
  if (behind_ != nullptr) behind_->ahead_ = nullptr;
  if (ahead_ != nullptr) {
    ahead_->behind_ = nullptr;
    ahead_->behindDropped_ = true;
  }
}

DirectLanHTTPResponse DirectLanNWStreamingRequest::run(std::stop_token stop) {
  send(stop);
  return receive(std::move(stop));
}

void DirectLanNWStreamingRequest::prepareHead() {
  if (prepared_) return;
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
  // A small body travels in the head's write; a large one is sent from where it lies, after the head.
  head_ = DirectLanPinnedHTTPSDataLoader::makeHTTPRequestHead(
      request_, hostForHeader_, body_ ? std::optional<std::size_t>(body_->size()) : std::nullopt, wantsKeepAlive());
  bodyApart_ = body_ && body_->size() > kBodyJoinedToHeadBytes;
  if (body_ && !bodyApart_) head_.append(reinterpret_cast<const char*>(body_->data()), body_->size());
  prepared_ = true;
}

void DirectLanNWStreamingRequest::transmit(std::stop_token stop) {
  const auto idle = idleLimit(request_.timeoutInterval);
  if (!connection_) {
    connection_ = DirectLanPinnedTLSConnection::open(endpointHost_, std::to_string(endpointPort_), serverTrustPolicy_,
                                                     SteadyClock::now() + idle, stop);
  }
  connection_->sendAll(ByteView(reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size()),
                       SteadyClock::now() + idle, stop);
  if (bodyApart_) connection_->sendAll(*body_, SteadyClock::now() + idle, stop);
}

void DirectLanNWStreamingRequest::send(std::stop_token stop) {
  prepareHead();
  if (wantsKeepAlive()) {
    auto pooled = pool_.take(poolKey());
    if (auto* tls = dynamic_cast<DirectLanPinnedTLSConnection*>(pooled.get())) {
      pooled.release();
      connection_.reset(tls);
      reused_ = true;
    }
  }
  try {
    transmit(stop);
  } catch (const std::exception& error) {
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The request was cancelled.");
    if (!reused_ || !isConnectionFailure(error)) throw;
    // The pool's connection was closed while idle: once more on a new one.
    reused_ = false;
    connection_.reset();
    transmit(stop);
  }
}

void DirectLanNWStreamingRequest::sendBehind(DirectLanNWStreamingRequest& earlier, std::stop_token stop) {
  prepareHead();
  if (!wantsKeepAlive() || !earlier.wantsKeepAlive() || !earlier.connection_ || earlier.behind_ != nullptr ||
      &earlier == this) {
    return send(std::move(stop));
  }
  const auto idle = idleLimit(request_.timeoutInterval);
  try {
    earlier.connection_->sendAll(ByteView(reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size()),
                                 SteadyClock::now() + idle, stop);
    if (bodyApart_) earlier.connection_->sendAll(*body_, SteadyClock::now() + idle, stop);
  } catch (const std::exception& error) {
    // Part of this request may be on that connection: it is never kept.
    earlier.behindDropped_ = true;
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The request was cancelled.");
    if (!isConnectionFailure(error)) throw;
    return send(std::move(stop));
  }
  earlier.behind_ = this;
  ahead_ = &earlier;
}

void DirectLanNWStreamingRequest::handOn(const DirectLanStreamedResponseReader& reader, ByteView surplus) {
  const auto& response = *reader.response();
  const bool mayKeep = wantsKeepAlive() && !behindDropped_ &&
                       UnicodeText::lowercased(response.value("Connection").value_or("")) == "keep-alive" &&
                       reader.expectedBodyBytes() && reader.receivedBodyBytes() == *reader.expectedBodyBytes();
  if (behind_ != nullptr) {
    DirectLanNWStreamingRequest& next = *behind_;
    behind_ = nullptr;
    next.ahead_ = nullptr;
    if (mayKeep) {
      next.connection_ = std::move(connection_);
      next.reused_ = true;
      next.carried_.assign(surplus.begin(), surplus.end());
    }
    // Otherwise the request behind goes again on a new connection, and this one is closed.
    connection_.reset();
    return;
  }
  if (mayKeep && !reader.receivedBeyondBody()) pool_.put(std::move(connection_), poolKey());
  connection_.reset();
}

DirectLanHTTPResponse DirectLanNWStreamingRequest::receive(std::stop_token stop) {
  if (ahead_ != nullptr) throw std::logic_error("an answer read before the one ahead of it");
  const auto idle = idleLimit(request_.timeoutInterval);
  // Not cleared: only the bytes received are read. Once the head is in, a handler with room of its
  // own takes the body straight from the connection and this buffer is left alone.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kMaximumReceiveBytes]);
  for (;;) {
    DirectLanStreamedResponseReader reader(request_.url, handler_);
    ByteView lastPiece;  // where bytes beyond this answer would be
    try {
      // A request whose connection was not handed on from the one ahead goes again on its own.
      if (!connection_) {
        reused_ = false;
        carried_.clear();
        transmit(stop);
      }
      if (!carried_.empty()) {
        lastPiece = ByteView(carried_);
        reader.consume(lastPiece);
      }
      while (!reader.bodyCompleteByLength()) {
        const std::int64_t due = reader.bodyBytesDue();
        const auto room = due > 0 ? handler_.bodyRoom(static_cast<std::size_t>(std::min<std::int64_t>(due, kMaximumReceiveBytes)))
                                  : std::span<std::uint8_t>();
        std::size_t count = 0;
        if (!room.empty()) {
          count = connection_->receiveSome(room.data(), room.size(), SteadyClock::now() + idle, stop);
          reader.consumeInRoom(count);
        } else {
          count = connection_->receiveSome(buffer.get(), kMaximumReceiveBytes, SteadyClock::now() + idle, stop);
          lastPiece = ByteView(buffer.get(), count);
          if (count > 0) reader.consume(lastPiece);
        }
        if (count == 0) {
          if (reader.response() && !reader.expectedBodyBytes()) break;
          throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
        }
      }
    } catch (const std::exception& error) {
      if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The request was cancelled.");
      if (reused_ && reader.receivedNothing() && isConnectionFailure(error)) {
        // Closed while idle, or closed behind the answer ahead: once more on a new connection. A
        // request sent behind this one on the old connection goes again on its own.
        if (behind_ != nullptr) {
          behind_->ahead_ = nullptr;
          behind_ = nullptr;
        }
        connection_.reset();
        continue;
      }
      throw;
    }

    servedOnReused_ = reused_;
    const ByteView surplus =
        reader.receivedBeyondBody() ? lastPiece.last(std::min(reader.bytesBeyondBody(), lastPiece.size())) : ByteView();
    handOn(reader, surplus);
    carried_.clear();
    return *reader.response();
  }
}

}  // namespace kestrova
