#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// What opens a WebSocket: the ws:// or wss:// URL, extra handshake headers, a time-out that covers
// name look-up, connecting, TLS and the upgrade together (and later the closing handshake), and the
// largest message the peer may send.
struct WebSocketRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{60'000};
  std::size_t maximumMessageSize = 1'048'576;
};

struct WebSocketMessage {
  enum class Kind { binary, text };
  Kind kind = Kind::binary;
  Bytes data;

  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

// One client WebSocket. Made idle; resume() starts the handshake. Sends and pings made before the
// handshake has finished wait for it and fail only when it fails. Every call is thread-safe; one
// thread receives while others send, ping or cancel.
class WebSocketTask {
 public:
  using PingCompletion = std::function<void(bool pongArrived)>;

  virtual ~WebSocketTask() = default;

  virtual void resume() = 0;

  // Blocks for the next message. Once the socket has ended (handshake refused or failed, closed by
  // either side, cancelled, a message over the limit) throws URLError; handshakeStatus() and
  // closeCode() then tell what ended it.
  virtual WebSocketMessage receive() = 0;

  // Blocks until the whole message has gone out; throws URLError when it cannot. Messages leave in
  // the order of the calls, each whole, whichever threads make them.
  virtual void send(WebSocketMessage message) = 0;

  // As send() for each message in order, but queued together: blocks once, until the last has
  // gone out, so a short answer of several messages costs one hand-over to the socket, not one
  // each. The messages are read where they lie and stay the caller's, unchanged, so that their
  // buffers can carry later messages. Throws as send() does; the messages after a failed one do
  // not go out.
  virtual void sendAll(const std::vector<WebSocketMessage>& messages) {
    for (const auto& message : messages) send(message);
  }

  // As sendAll(), but returns at once, the messages queued behind those handed over before. A
  // failure is not reported here: it ends the socket, which receive() reports.
  virtual void queueAll(std::vector<WebSocketMessage> messages) {
    try {
      sendAll(messages);
    } catch (const std::exception&) {
    }
  }

  // Sends a ping; `completion` runs once, on the socket's own thread: true when the pong arrived,
  // false when the socket ended first. It must not block.
  virtual void sendPing(PingCompletion completion) = 0;

  // Ends the socket with a closing handshake carrying `closeCode` and `reason` (or drops the
  // connection when the handshake is still under way). A receive() waiting or to come fails at
  // once; closeCode() reports `closeCode` unless the socket had ended before.
  virtual void cancel(std::uint16_t closeCode, std::string_view reason = {}) = 0;

  // The HTTP status of the handshake's answer (101 once open); nothing before an answer arrived.
  virtual std::optional<int> handshakeStatus() const = 0;
  // The close code the socket ended with (sent by us in cancel() or received); 0 for none.
  virtual std::uint16_t closeCode() const = 0;
};

// Makes WebSocket tasks; the seam that lets tests stand in for the network.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  virtual std::unique_ptr<WebSocketTask> makeTask(WebSocketRequest request) = 0;
};

// Tasks over Boost.Beast, each with its own I/O thread. wss:// verifies the server's certificate
// against the system's trust store and its host name.
class BeastWebSocketSession final : public WebSocketSession {
 public:
  std::unique_ptr<WebSocketTask> makeTask(WebSocketRequest request) override;
};

}  // namespace kestrova
