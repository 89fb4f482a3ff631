#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/relay/DirectRelayFrame.h"
#include "core/relay/DirectRelayOriginStream.h"
#include "core/relay/DirectRelayWebSocketBridgeConfiguration.h"
#include "platform/net/WebSocketTask.h"
#include "platform/time/Clock.h"

namespace kestrova {

class DirectRelayOriginSession;
class DirectRelaySpoolDirectory;

// Serves one WebSocket between the relay service and this machine, from the handshake until the
// socket ends. Frames are handled one at a time in arrival order: a requestHead opens a stream (after
// the sequence, method, origin policy and spool limits let it), requestBody bytes go into its spool
// and are answered by a window frame, requestEnd replays the request on the loopback origin, and the
// stream's pump sends the answer. A separate ping loop closes the socket (1001 "ping timeout") when
// the relay stops answering. When the connection ends, every stream it opened is cancelled and no
// further frame goes out for any of them.
//
// Threads: run() on the caller's thread; the ping loop and the streams' pumps on threads of the
// connection, all joined before run() returns. A stream is handed to a pump only once it needs one
// (at its first wake-up after the origin request started): a short answer queued whole from the
// origin's thread ends its stream there, and no pump thread wakes for it. A pump thread whose
// stream has ended waits for the next stream rather than ending, so that a relayed request does not
// wait for a thread to start; there are as many as streams were pumped at once. The table's lock is
// never held while a stream's lock is taken, a stream is cancelled or a frame is sent.
class DirectRelayBridgeConnection {
 public:
  struct Callbacks {
    std::function<void()> onOpen;                          // once, at the first message or pong
    std::function<void(std::uint32_t)> onStreamFinished;  // when a stream's pump has ended
  };

  // `socket`, `originSession`, `spoolDirectory` and `clock` must outlive run().
  DirectRelayBridgeConnection(WebSocketTask& socket, const DirectRelayWebSocketBridgeConfiguration& configuration,
                              DirectRelayOriginSession& originSession,
                              std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory, const Clock& clock,
                              Callbacks callbacks);
  ~DirectRelayBridgeConnection();
  DirectRelayBridgeConnection(const DirectRelayBridgeConnection&) = delete;
  DirectRelayBridgeConnection& operator=(const DirectRelayBridgeConnection&) = delete;

  // Serves the socket (already resumed by the caller) until it ends; always ends by throwing the
  // error that ended it: DirectRelayWebSocketBridgeError handshakeRejected or closed, a
  // DirectRelayFrameError for a message that is no frame, or the socket's own error. To end it
  // early, cancel the socket.
  [[noreturn]] void run();

  // Encodes `frame` and sends it as one binary message; throws the frame's or the socket's error.
  void send(const DirectRelayFrame& frame);
  // Sends encoded frames in order with one hand-over to the socket; the buffers come back
  // unchanged once they have gone out.
  void sendAll(std::vector<Bytes>& encodedFrames);

  // Error frames carry at most this many user-perceived characters of message.
  static constexpr std::size_t maxErrorMessageCharacters = 512;

  std::size_t openStreamCount() const;
  std::shared_ptr<DirectRelayOriginStream> stream(std::uint32_t id) const;

 private:

  void handle(const DirectRelayFrame& frame);
  void openStream(const DirectRelayFrame& frame);
  void acceptBody(const DirectRelayFrame& frame);
  void acceptEnd(const DirectRelayFrame& frame);
  void startOriginRequest(const std::shared_ptr<DirectRelayOriginStream>& stream);
  void failRequest(std::uint32_t id, const std::string& message);
  void sendError(std::uint32_t id, const std::string& code, const std::optional<std::string>& message);
  void markOpened();
  void pingLoop(std::stop_token stop);
  std::exception_ptr closeError(std::exception_ptr failure) const;
  std::shared_ptr<DirectRelayOriginStream> find(std::uint32_t id) const;
  std::shared_ptr<DirectRelayOriginStream> take(std::uint32_t id);
  void cancelAllStreams();
  // The pumps' shared state; held also by the streams' pump cues, which may come from the origin's
  // thread after the connection has stopped its pumps.
  struct Pumps;
  DirectRelayOriginStream::PumpCue pumpCue(const std::shared_ptr<DirectRelayOriginStream>& stream);
  void pumpLoop();
  void pump(const std::shared_ptr<DirectRelayOriginStream>& stream);
  // Takes an ended stream out of the table and reports it.
  void streamEnded(const std::shared_ptr<DirectRelayOriginStream>& stream);
  void stopPumps();

  WebSocketTask& socket_;
  const DirectRelayWebSocketBridgeConfiguration& configuration_;
  DirectRelayOriginSession& originSession_;
  const std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory_;
  const Clock& clock_;
  const Callbacks callbacks_;

  mutable std::mutex lock_;  // guards streams_ and opened_
  std::map<std::uint32_t, std::shared_ptr<DirectRelayOriginStream>> streams_;
  bool opened_ = false;

  const std::shared_ptr<Pumps> pumps_;
};

}  // namespace kestrova
