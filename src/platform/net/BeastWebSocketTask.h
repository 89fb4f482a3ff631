#pragma once
// The Beast WebSocket task behind BeastWebSocketSession, as a template over the stream under the
// WebSocket (a bare TCP stream or TLS over it). Only the two files that instantiate it include this
// header: each instantiation costs about as much to compile as the rest of the folder.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/net/WebSocketTask.h"


namespace kestrova::beast_websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Messages read ahead of receive(); reading stops while this many wait, which also holds back the
// pongs behind them, so a slow reader never buffers more than a few messages.
constexpr std::size_t readAheadMessages = 4;

// Bytes a client message is masked into before each socket write. Beast's default of 4 KiB makes a
// relayed 1 MiB frame 256 writes; this makes it one, its header included, and so one wake-up of
// the reader instead of four.
constexpr std::size_t writeBufferBytes = 1024 * 1024 + 1024;

inline URLError mappedError(const beast::error_code& error, const std::string& stage) {
  const std::string text = "WebSocket " + stage + " failed: " + error.message();
  if (error == asio::error::operation_aborted) return URLError(URLErrorCode::cancelled, text);
  if (error == beast::error::timeout || error == asio::error::timed_out) return URLError(URLErrorCode::timedOut, text);
  if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again) {
    return URLError(URLErrorCode::cannotFindHost, text);
  }
  if (error == asio::error::connection_refused) return URLError(URLErrorCode::cannotConnectToHost, text);
  if (error.category() == asio::error::get_ssl_category()) return URLError(URLErrorCode::secureConnectionFailed, text);
  return URLError(URLErrorCode::networkConnectionLost, text);
}

// One socket. Everything that touches the Beast stream runs on the task's own I/O thread, which
// makes that thread the stream's strand; the other threads meet it under `lock_`.
template <class NextLayer>
class BeastWebSocketTask final : public WebSocketTask {
  static constexpr bool secure = !std::is_same_v<NextLayer, beast::tcp_stream>;

 public:
  explicit BeastWebSocketTask(WebSocketRequest request)
      : request_(std::move(request)), work_(asio::make_work_guard(io_)), timer_(io_), resolver_(io_) {
    if constexpr (secure) {
      tls_.emplace(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
    if (const int wakeFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); wakeFD >= 0) {
      beast::error_code ignored;
      callsWake_.assign(wakeFD, ignored);
      awaitCalls();
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  ~BeastWebSocketTask() override {
    callOnIOThread([this] {
      finish(URLError(URLErrorCode::cancelled, "WebSocket discarded"));
      closeLowestLayer();
      beast::error_code ignored;
      callsWake_.close(ignored);
      work_.reset();
    });
    thread_.join();
  }

  void resume() override {
    callOnIOThread([this] { start(); });
  }

  WebSocketMessage receive() override {
    bool wasFull = false;
    WebSocketMessage message;
    {
      std::unique_lock lock(lock_);
      changed_.wait(lock, [this] { return !inbox_.empty() || endError_; });
      if (inbox_.empty()) throw *endError_;
      wasFull = inbox_.size() >= readAheadMessages;
      message = std::move(inbox_.front());
      inbox_.pop_front();
    }
    if (wasFull) callOnIOThread([this] { readNext(); });
    return message;
  }

  void send(WebSocketMessage message) override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> sent = done->get_future();
    callOnIOThread([this, message = std::move(message), done]() mutable {
      if (ended_) {
        done->set_exception(std::make_exception_ptr(endErrorCopy()));
        return;
      }
      writes_.push_back(Outgoing{std::move(message), nullptr, std::move(done)});
      writeNext();
    });
    sent.get();
  }

  // The caller's messages are written from where they lie: it waits here until they have gone out
  // or the socket has ended, and once ended the socket reads no byte of them any more.
  void sendAll(const std::vector<WebSocketMessage>& messages) override {
    if (messages.empty()) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> sent = done->get_future();
    callOnIOThread([this, &messages, done] {
      if (ended_) {
        done->set_exception(std::make_exception_ptr(endErrorCopy()));
        return;
      }
      // Only the last one reports: messages leave in order, and a failure fails all that wait.
      for (std::size_t index = 0; index < messages.size(); ++index) {
        writes_.push_back(Outgoing{{}, &messages[index], index + 1 == messages.size() ? done : nullptr});
      }
      corkUntilLast(messages.size());
      writeNext();
    });
    sent.get();
  }

  void queueAll(std::vector<WebSocketMessage> messages) override {
    callOnIOThread([this, messages = std::move(messages)]() mutable {
      if (ended_ || messages.empty()) return;
      for (auto& message : messages) writes_.push_back(Outgoing{std::move(message), nullptr, nullptr});
      corkUntilLast(messages.size());
      writeNext();
    });
  }

  void sendPing(PingCompletion completion) override {
    callOnIOThread([this, completion = std::move(completion)]() mutable {
      if (ended_) {
        completion(false);
        return;
      }
      pings_.push_back(std::move(completion));
      pingNext();
    });
  }

  void cancel(std::uint16_t closeCode, std::string_view reason) override {
    {
      std::lock_guard lock(lock_);
      if (endError_) return;
      closeCode_ = closeCode;
      endError_ = URLError(URLErrorCode::cancelled, "WebSocket cancelled with close code " + std::to_string(closeCode));
    }
    changed_.notify_all();
    callOnIOThread([this, closeCode, reason = std::string(reason)] {
      if (open_ && !ended_) {
        closing_ = true;
        timer_.expires_after(request_.timeout);
        timer_.async_wait([this](beast::error_code error) {
          if (!error) finish(URLError(URLErrorCode::cancelled, "WebSocket cancelled"));
        });
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode), reason), [this](beast::error_code) {
          finish(URLError(URLErrorCode::cancelled, "WebSocket cancelled"));
        });
      } else {
        finish(URLError(URLErrorCode::cancelled, "WebSocket cancelled"));
      }
    });
  }

  std::optional<int> handshakeStatus() const override {
    std::lock_guard lock(lock_);
    return handshakeStatus_;
  }

  std::uint16_t closeCode() const override {
    std::lock_guard lock(lock_);
    return closeCode_;
  }

 private:
  struct Outgoing {
    WebSocketMessage owned;
    const WebSocketMessage* borrowed = nullptr;  // a sendAll caller's, alive until `done` is kept
    std::shared_ptr<std::promise<void>> done;    // null for the leading messages of a sendAll, and queueAll's
    bool uncorkAfter = false;                    // the last message of a corked batch

    const WebSocketMessage& message() const { return borrowed != nullptr ? *borrowed : owned; }
  };

  // Runs `call` on the I/O thread after the calls handed over before it, from any thread. Rather
  // than Asio's post, whose poster wakes the I/O thread while it still holds the scheduler's lock
  // (so that the woken thread often sleeps again on that lock until the poster lets go), the calls
  // wait in a list of the task's own and an eventfd the I/O thread watches wakes it, once for all
  // the calls that came meanwhile.
  void callOnIOThread(std::function<void()> call) {
    if (!callsWake_.is_open()) return asio::post(io_, std::move(call));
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

  void awaitCalls() {
    callsWake_.async_wait(asio::posix::descriptor_base::wait_read, [this](beast::error_code error) {
      if (error || !callsWake_.is_open()) return;
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(callsWake_.native_handle(), &count, sizeof count);
      std::vector<std::function<void()>> calls;
      {
        std::lock_guard lock(callsLock_);
        calls.swap(calls_);
        callsWakeSent_ = false;
      }
      for (auto& call : calls) call();
      if (callsWake_.is_open()) awaitCalls();
    });
  }

  URLError endErrorCopy() const {
    std::lock_guard lock(lock_);
    return endError_.value_or(URLError(URLErrorCode::networkConnectionLost, "WebSocket ended"));
  }

  // The socket holds back the `count` messages just queued until the last has been written, so
  // that a batch (a short answer's head, body and end) reaches the peer as one segment and wakes
  // its reader once rather than once a message. Nothing for a single message, nor before the
  // handshake, which a cork would hold back.
  void corkUntilLast(std::size_t count) {
    if (count < 2 || !open_) return;
    setCorked(true);
    writes_.back().uncorkAfter = true;
  }

  void setCorked(bool corked) {
    const int value = corked ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(*ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  void closeLowestLayer() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Ends the socket for good: records `error` unless an earlier one stands, fails what waits.
  void finish(const URLError& error) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    resolver_.cancel();
    {
      std::lock_guard lock(lock_);
      if (!endError_) endError_ = error;
    }
    changed_.notify_all();
    // A write under way may still copy from a borrowed message: its completion fails the queue.
    if (!writing_) failWrites();
    auto pings = std::move(pings_);
    auto awaiting = std::move(awaitingPong_);
    pings_.clear();
    awaitingPong_.clear();
    for (auto& completion : pings) completion(false);
    for (auto& completion : awaiting) completion(false);
    closeLowestLayer();
  }

  void failWrites() {
    const URLError reported = endErrorCopy();
    for (auto& outgoing : writes_) {
      if (outgoing.done) outgoing.done->set_exception(std::make_exception_ptr(reported));
    }
    writes_.clear();
  }

  void start() {
    const auto parts = URLComponents::parse(request_.url);
    std::string scheme = parts ? parts->scheme : std::string();
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!parts || !parts->host || scheme != (secure ? "wss" : "ws")) {
      finish(URLError(URLErrorCode::badURL, "Invalid WebSocket URL: " + request_.url));
      return;
    }
    host_ = parts->decodedHost();
    port_ = parts->port.value_or(secure ? "443" : "80");
    target_ = parts->percentEncodedPath.empty() ? "/" : parts->percentEncodedPath;
    if (parts->percentEncodedQuery) target_ += "?" + *parts->percentEncodedQuery;
    timer_.expires_after(request_.timeout);
    timer_.async_wait([this](beast::error_code error) {
      if (error || open_) return;
      finish(URLError(URLErrorCode::timedOut, "WebSocket handshake timed out"));
    });
    resolver_.async_resolve(host_, port_, [this](beast::error_code error, tcp::resolver::results_type results) {
      if (ended_) return;
      if (error) return finish(mappedError(error, "name look-up"));
      beast::get_lowest_layer(*ws_).async_connect(results, [this](beast::error_code connectError, const tcp::endpoint&) {
        if (ended_) return;
        if (connectError) return finish(mappedError(connectError, "connect"));
        // A relayed answer is several small frames written back to back: without this, Nagle holds
        // each one for the peer's delayed acknowledgement (about 40 ms a frame).
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (secure) {
          SSL* ssl = ws_->next_layer().native_handle();
          if (!SSL_set_tlsext_host_name(ssl, host_.c_str())) {
            return finish(URLError(URLErrorCode::secureConnectionFailed, "WebSocket TLS server name not accepted"));
          }
          ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification(host_));
          ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [this](beast::error_code tlsError) {
            if (ended_) return;
            if (tlsError) return finish(URLError(URLErrorCode::secureConnectionFailed, "WebSocket TLS handshake failed: " + tlsError.message()));
            upgrade();
          });
        } else {
          upgrade();
        }
      });
    });
  }

  void upgrade() {
    // Beast's own handshake timer would stay armed after a refused upgrade and hold the I/O thread
    // until it fires; the task's timer bounds the handshake and the close instead.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->read_message_max(request_.maximumMessageSize);
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(writeBufferBytes);
    const auto headers = request_.headers;
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& upgradeRequest) {
      for (const auto& [name, value] : headers) upgradeRequest.set(name, value);
    }));
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong || awaitingPong_.empty()) return;
      auto completion = std::move(awaitingPong_.front());
      awaitingPong_.pop_front();
      completion(true);
    });
    const std::string hostHeader = host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
    ws_->async_handshake(response_, hostHeader, target_, [this](beast::error_code error) {
      {
        std::lock_guard lock(lock_);
        if (response_.result_int() != 0) handshakeStatus_ = static_cast<int>(response_.result_int());
      }
      if (ended_) return;
      if (error) {
        if (response_.result_int() != 0 && response_.result_int() != 101) {
          return finish(URLError(URLErrorCode::badServerResponse,
                                 "WebSocket handshake answered HTTP " + std::to_string(response_.result_int())));
        }
        return finish(mappedError(error, "handshake"));
      }
      open_ = true;
      timer_.cancel();
      readNext();
      writeNext();
      pingNext();
    });
  }

  void readNext() {
    if (!open_ || ended_ || reading_ || closing_) return;
    {
      std::lock_guard lock(lock_);
      if (inbox_.size() >= readAheadMessages) return;
    }
    reading_ = true;
    ws_->async_read(readBuffer_, [this](beast::error_code error, std::size_t) {
      reading_ = false;
      if (ended_) return;
      if (error) {
        std::uint16_t code = 0;
        if (error == websocket::error::closed) code = static_cast<std::uint16_t>(ws_->reason().code);
        if (error == websocket::error::message_too_big) code = 1009;
        {
          std::lock_guard lock(lock_);
          if (!endError_ && code != 0) closeCode_ = code;
        }
        return finish(mappedError(error, "read"));
      }
      WebSocketMessage message;
      message.kind = ws_->got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
      const auto data = readBuffer_.cdata();
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      message.data.assign(first, first + data.size());
      readBuffer_.consume(readBuffer_.size());
      {
        std::lock_guard lock(lock_);
        inbox_.push_back(std::move(message));
      }
      changed_.notify_all();
      readNext();
    });
  }

  void writeNext() {
    if (!open_ || ended_ || writing_ || writes_.empty()) return;
    writing_ = true;
    const WebSocketMessage& next = writes_.front().message();
    ws_->binary(next.kind == WebSocketMessage::Kind::binary);
    ws_->async_write(asio::buffer(next.data), [this](beast::error_code error, std::size_t) {
      writing_ = false;
      if (ended_) return failWrites();
      if (error) return finish(mappedError(error, "write"));
      if (writes_.front().uncorkAfter) setCorked(false);
      if (writes_.front().done) writes_.front().done->set_value();
      writes_.pop_front();
      writeNext();
    });
  }

  void pingNext() {
    if (!open_ || ended_ || pinging_ || pings_.empty()) return;
    pinging_ = true;
    awaitingPong_.push_back(std::move(pings_.front()));
    pings_.pop_front();
    ws_->async_ping({}, [this](beast::error_code error) {
      pinging_ = false;
      if (ended_) return;
      if (error) return finish(mappedError(error, "ping"));
      pingNext();
    });
  }

  const WebSocketRequest request_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<asio::ssl::context> tls_;
  std::optional<websocket::stream<NextLayer>> ws_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  asio::posix::stream_descriptor callsWake_{io_};  // an eventfd; closed when the task goes
  std::thread thread_;

  // The calls other threads hand to the I/O thread, and whether its wake-up is on the way.
  std::mutex callsLock_;
  std::vector<std::function<void()>> calls_;
  bool callsWakeSent_ = false;

  // I/O thread only.
  std::string host_;
  std::string port_;
  std::string target_;
  websocket::response_type response_;
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> writes_;
  std::deque<PingCompletion> pings_;
  std::deque<PingCompletion> awaitingPong_;
  bool open_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool pinging_ = false;

  // Shared with the callers' threads.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<WebSocketMessage> inbox_;
  std::optional<URLError> endError_;
  std::optional<int> handshakeStatus_;
  std::uint16_t closeCode_ = 0;
};

}  // namespace kestrova::beast_websocket
