// The agent's WebSocket bridge once its handshake is done, driven on the I/O thread, and the
// tunnels' newest bridges.
#include "relay_standin/websocket_bridge.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string_view>

namespace kestrova::relay_standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// An async read loop and one write queue, both on the I/O thread.
class WebSocketBridge : public Bridge, public std::enable_shared_from_this<WebSocketBridge> {
 public:
  explicit WebSocketBridge(WebSocket ws) : ws_(std::move(ws)), timer_(ws_.get_executor()), callsWake_(ws_.get_executor()) {
    if (const int wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); wakeFD >= 0) {
      beast::error_code ignored;
      callsWake_.assign(wakeFD, ignored);
    }
  }

  void start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->callsWake_.is_open()) self->awaitCalls();
      self->readNext();
    });
  }

  bool alive() const override { return alive_.load(); }

  void sendMessage(std::string bytes, bool binary) override {
    if (writeDirectly({bytes}, binary)) return;
    callOnIOThread([self = shared_from_this(), bytes = std::move(bytes), binary]() mutable {
      self->writes_.push_back(Outgoing{std::move(bytes), binary, false});
      self->writeNext();
    });
  }

  // The messages leave in one write, or through the I/O thread with the socket corked from the
  // first to the last: the agent reads them in one go rather than waking for each.
  void sendFrames(const std::vector<Frame>& frames) override {
    std::vector<std::string> messages;
    for (const auto& frame : frames) messages.push_back(encodeFrame(frame));
    if (messages.empty() || writeDirectly(messages, true)) return;
    callOnIOThread([self = shared_from_this(), messages = std::move(messages)]() mutable {
      if (messages.size() > 1) self->setCorked(true);
      for (auto& message : messages) self->writes_.push_back(Outgoing{std::move(message), true, false});
      self->writes_.back().uncorkAfter = messages.size() > 1;
      self->writeNext();
    });
  }

  void close(int code) override {
    {
      std::lock_guard lock(directWriteLock_);
      closing_ = true;
    }
    callOnIOThread([self = shared_from_this(), code] {
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), [self](beast::error_code) {});
    });
  }

  // The read already waiting takes effect first: a tunnel ping makes the agent's pong end it.
  void pauseReading(std::chrono::milliseconds pause) override {
    callOnIOThread([self = shared_from_this(), pause] { self->pausedUntil_ = std::chrono::steady_clock::now() + pause; });
    sendFrame(Frame{ping, 0, 0, "pause"});
  }

  std::shared_ptr<PhoneStream> openStream(std::uint32_t id) override {
    auto stream = std::make_shared<PhoneStream>();
    std::lock_guard lock(lock_);
    streams_[id] = stream;
    return stream;
  }
  void closeStream(std::uint32_t id) override {
    std::lock_guard lock(lock_);
    streams_.erase(id);
  }
  std::uint32_t nextStreamID() override { return nextID_.fetch_add(2); }

  void recycle(std::string payload) override {
    std::lock_guard lock(lock_);
    if (sparePayloads_.size() < maxSparePayloads && payload.capacity() >= minRecycledPayload) sparePayloads_.push_back(std::move(payload));
  }

 private:
  // Writes short binary messages from the calling thread, as the WebSocket frames the I/O thread
  // would write (FIN set, unmasked, the shortest length form), when none of the I/O thread's
  // messages is waiting or under way: they then leave without a wake-up of that thread, and in
  // order with everything sent before. False, having written nothing and counted the messages as
  // the I/O thread's, when that thread must write them (text, long, or behind its own). The
  // socket's own answers to the agent's pings are a few bytes that the kernel writes whole, and a
  // send buffer with nothing of ours in it takes a short write whole too.
  bool writeDirectly(const std::vector<std::string>& messages, bool binary) {
    std::string wire;
    for (const auto& message : messages) {
      if (!binary || wire.size() + message.size() >= 65'536) {
        wire.clear();
        binary = false;
        break;
      }
      wire += static_cast<char>(0x82);
      if (message.size() < 126) {
        wire += static_cast<char>(message.size());
      } else {
        wire += static_cast<char>(126);
        wire += static_cast<char>((message.size() >> 8) & 0xFF);
        wire += static_cast<char>(message.size() & 0xFF);
      }
      wire += message;
    }
    std::lock_guard lock(directWriteLock_);
    if (!binary || ioMessagesOutstanding_ > 0 || closing_ || !alive_) {
      ioMessagesOutstanding_ += messages.size();  // the caller hands them to the I/O thread now
      return false;
    }
    const int socket = ws_.next_layer().native_handle();
    for (std::size_t at = 0; at < wire.size();) {
      const ssize_t sent = ::send(socket, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
      if (sent > 0) {
        at += static_cast<std::size_t>(sent);
      } else if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd writable{socket, POLLOUT, 0};
        ::poll(&writable, 1, 1000);
      } else {
        break;  // the socket failed: its reader ends the bridge
      }
    }
    return true;
  }

  // Runs `call` on the I/O thread after the calls handed over before it, from any thread. Not
  // Asio's post: its poster wakes the I/O thread while still holding the scheduler's lock, which
  // the woken thread then often sleeps on once more. The calls wait in a list of the bridge's own
  // instead, and one write to an eventfd the I/O thread watches wakes it for all of them.
  void callOnIOThread(std::function<void()> call) {
    if (!callsWake_.is_open()) return asio::post(ws_.get_executor(), std::move(call));
    bool wakeNeeded = false;
    {
      std::lock_guard lock(callsLock_);
      calls_.push_back(std::move(call));
      wakeNeeded = !callsWakeSent_;
      callsWakeSent_ = true;
    }
    if (wakeNeeded) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(callsWake_.native_handle(), &one, sizeof one);
    }
  }

  // Holds the bridge weakly: a bridge nobody holds any more closes its eventfd, which ends the wait.
  void awaitCalls() {
    callsWake_.async_wait(asio::posix::descriptor_base::wait_read, [weak = weak_from_this()](beast::error_code error) {
      const auto self = weak.lock();
      if (error || !self) return;
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(self->callsWake_.native_handle(), &count, sizeof count);
      std::vector<std::function<void()>> calls;
      {
        std::lock_guard lock(self->callsLock_);
        calls.swap(self->calls_);
        self->callsWakeSent_ = false;
      }
      for (auto& call : calls) call();
      self->awaitCalls();
    });
  }

  void readNext() {
    const auto now = std::chrono::steady_clock::now();
    if (pausedUntil_ > now) {
      timer_.expires_at(pausedUntil_);
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->readNext(); });
      return;
    }
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->ended();
      // Decoded from where the message lies: a relayed 1 MiB body is copied once, into its frame.
      const auto data = self->buffer_.cdata();
      self->dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->buffer_.consume(self->buffer_.size());
      self->readNext();
    });
  }

  void dispatch(std::string_view bytes) {
    std::string payloadBuffer;
    if (bytes.size() >= minRecycledPayload) {
      std::lock_guard lock(lock_);
      if (!sparePayloads_.empty()) {
        payloadBuffer = std::move(sparePayloads_.back());
        sparePayloads_.pop_back();
      }
    }
    auto frame = decodeFrame(bytes, std::move(payloadBuffer));
    if (!frame) return noteUnexpected("not a frame");
    if (frame->type == pong) return notePong(*frame);
    if (frame->type == errorFrame) noteErrorFrame(*frame);
    std::shared_ptr<PhoneStream> stream;
    {
      std::lock_guard lock(lock_);
      const auto entry = streams_.find(frame->streamID);
      if (entry != streams_.end()) stream = entry->second;
    }
    if (!stream) return;
    bool wakeLater = false;
    {
      std::lock_guard lock(stream->lock);
      if (frame->type == window && frame->payload.size() == 4) {
        stream->requestCredit += getU32(frame->payload, 0);
      } else {
        stream->frames.push_back(std::move(*frame));
        if (stream->frames.back().type == responseEnd) answerPhoneFromBridge(*stream);
        wakeLater = mayBecomeWholeShortAnswer(*stream);
      }
    }
    // After the lock: a waiter woken under it would only sleep again on it.
    if (wakeLater) {
      wakeAfterMessagesReadWithIt(stream, 3);
    } else {
      stream->changed.notify_all();
    }
  }

  // The start of what may be a whole short answer wakes the phone's thread only after the messages
  // read with it have been dispatched too, for a few passes of this thread at most: its end has
  // then mostly come, and this thread has answered the phone at once.
  void wakeAfterMessagesReadWithIt(const std::shared_ptr<PhoneStream>& stream, int passes) {
    callOnIOThread([self = shared_from_this(), stream, passes] {
      bool stillWaiting = false;
      {
        std::lock_guard lock(stream->lock);
        stillWaiting = passes > 1 && mayBecomeWholeShortAnswer(*stream);
      }
      if (stillWaiting) return self->wakeAfterMessagesReadWithIt(stream, passes - 1);
      stream->changed.notify_all();
    });
  }

  void writeNext() {
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    ws_.binary(writes_.front().binary);
    ws_.async_write(asio::buffer(writes_.front().bytes), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->writing_ = false;
      const bool uncork = self->writes_.front().uncorkAfter;
      self->writes_.pop_front();
      {
        std::lock_guard lock(self->directWriteLock_);
        --self->ioMessagesOutstanding_;
      }
      if (error) return self->dropWrites();
      if (uncork) self->setCorked(false);
      self->writeNext();
    });
  }

  // After a failed write nothing more goes out; what waits is let go, so the count stays true.
  void dropWrites() {
    std::lock_guard lock(directWriteLock_);
    ioMessagesOutstanding_ -= writes_.size();
    writes_.clear();
  }

  void setCorked(bool corked) {
    const int value = corked ? 1 : 0;
    ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  void ended() {
    alive_ = false;
    noteBridgeClosed(ws_.reason().code, std::string(ws_.reason().reason.c_str()));
    std::lock_guard lock(lock_);
    for (auto& [id, stream] : streams_) {
      std::lock_guard streamLock(stream->lock);
      stream->bridgeGone = true;
      stream->changed.notify_all();
    }
  }

  struct Outgoing {
    std::string bytes;
    bool binary = true;
    bool uncorkAfter = false;  // the last message of a corked batch
  };

  WebSocket ws_;
  asio::steady_timer timer_;
  asio::posix::stream_descriptor callsWake_;  // an eventfd
  std::mutex callsLock_;                      // guards the two below
  std::vector<std::function<void()>> calls_;
  bool callsWakeSent_ = false;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> writes_;
  bool writing_ = false;
  std::mutex directWriteLock_;  // held through a direct write; guards the two below
  std::size_t ioMessagesOutstanding_ = 0;  // handed to the I/O thread and not yet written
  bool closing_ = false;
  std::chrono::steady_clock::time_point pausedUntil_{};
  std::atomic<bool> alive_{true};
  std::atomic<std::uint32_t> nextID_{1};
  // About the frames that a stream's 4 MiB of credit keeps in flight; small frames need none.
  static constexpr std::size_t maxSparePayloads = 8;
  static constexpr std::size_t minRecycledPayload = 65'536;

  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<PhoneStream>> streams_;
  std::vector<std::string> sparePayloads_;
};

std::mutex tunnelsLock;
std::map<std::string, std::shared_ptr<WebSocketBridge>> tunnels;

}  // namespace

asio::io_context& bridgeIOContext() {
  // Never destroyed: the tunnels' bridges hold sockets of it until the process ends.
  static auto* context = new asio::io_context;
  return *context;
}

std::shared_ptr<Bridge> newestBridge(const std::string& tunnel) {
  std::lock_guard lock(tunnelsLock);
  if (tunnel.empty()) {
    for (auto& [name, bridge] : tunnels) {
      if (bridge->alive()) return bridge;
    }
    return nullptr;
  }
  const auto entry = tunnels.find(tunnel);
  return entry == tunnels.end() ? nullptr : entry->second;
}

void startBridge(WebSocket&& ws, const std::string& tunnel) {
  auto bridge = std::make_shared<WebSocketBridge>(std::move(ws));
  {
    std::lock_guard lock(tunnelsLock);
    tunnels[tunnel] = bridge;
  }
  bridge->start();
}

}  // namespace kestrova::relay_standin
