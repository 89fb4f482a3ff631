#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/relay/DirectRelayFrame.h"
#include "platform/net/URLError.h"
#include "platform/net/WebSocketTask.h"

namespace kestrova::testing {

// A WebSocket the test plays the relay on: it hands in messages, ends the socket as a relay or the
// network would, and reads back every frame and close the code under test sent.
class FakeWebSocket final : public WebSocketTask {
 public:
  enum class Pongs { answer, fail, never };

  explicit FakeWebSocket(Pongs pongs = Pongs::answer) : pongs_(pongs) {}

  void resume() override {}

  WebSocketMessage receive() override {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return !incoming_.empty() || end_; });
    if (incoming_.empty()) throw *end_;
    WebSocketMessage message = std::move(incoming_.front());
    incoming_.pop_front();
    return message;
  }

  void send(WebSocketMessage message) override {
    std::lock_guard lock(lock_);
    if (end_) throw *end_;
    sent_.push_back(DirectRelayFrame::decode(message.data));
    changed_.notify_all();
  }

  void sendPing(PingCompletion completion) override {
    if (pongs_ == Pongs::never) return;
    bool ended = false;
    {
      std::lock_guard lock(lock_);
      ended = end_.has_value();
    }
    completion(pongs_ == Pongs::answer && !ended);
  }

  void cancel(std::uint16_t code, std::string_view reason) override {
    std::lock_guard lock(lock_);
    cancelledWith_.emplace_back(code, std::string(reason));
    if (end_) return;
    closeCode_ = code;
    end_ = URLError(URLErrorCode::cancelled, "cancelled");
    changed_.notify_all();
  }

  std::optional<int> handshakeStatus() const override {
    std::lock_guard lock(lock_);
    return handshakeStatus_;
  }
  std::uint16_t closeCode() const override {
    std::lock_guard lock(lock_);
    return closeCode_;
  }

  void deliver(const DirectRelayFrame& frame) { deliver(WebSocketMessage{WebSocketMessage::Kind::binary, frame.encoded()}); }
  void deliver(WebSocketMessage message) {
    std::lock_guard lock(lock_);
    incoming_.push_back(std::move(message));
    changed_.notify_all();
  }
  // Ends the socket as a refused handshake (`status` other than 101) or a close with `code` would.
  void end(std::optional<int> status, std::uint16_t code = 0) {
    std::lock_guard lock(lock_);
    if (end_) return;
    handshakeStatus_ = status;
    closeCode_ = code;
    end_ = URLError(URLErrorCode::networkConnectionLost, "the socket ended");
    changed_.notify_all();
  }

  // Waits (up to 10 s) until at least `count` frames were sent; all sent so far.
  std::vector<DirectRelayFrame> sent(std::size_t count = 0) const {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
    return sent_;
  }
  std::vector<std::pair<std::uint16_t, std::string>> cancels() const {
    std::lock_guard lock(lock_);
    return cancelledWith_;
  }

 private:
  const Pongs pongs_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<WebSocketMessage> incoming_;
  std::optional<URLError> end_;
  std::optional<int> handshakeStatus_ = 101;
  std::uint16_t closeCode_ = 0;
  std::vector<DirectRelayFrame> sent_;
  std::vector<std::pair<std::uint16_t, std::string>> cancelledWith_;
};

}  // namespace kestrova::testing
