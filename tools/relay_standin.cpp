// A stand-in for the relay service, for tests and benchmarks on one machine. It knows only what the
// agent's bridge and a phone expect of the relay, and speaks the tunnel's frames with its own codec,
// so that it checks the agent's rather than sharing its faults.
//
//   kestrova_relay_standin [--base /prefix] [--bridge-token T]... [--relay-token R]...
//                          [--enroll-token E]... [--target-device-id D] [--bridge-token-ttl S]
//                          [--poll-hold-ms N]
//
// Prints "listening on port N" once it accepts connections on 127.0.0.1. Routes:
//   GET  <base>/v2/tunnels/<tunnel>/bridge?targetDeviceID=...   WebSocket upgrade for the agent, with
//        "X-Kestrova-Relay-Bridge-Authorization: Bearer <token>" (401 without it, 403 for a token it
//        was not given); the newest bridge of a tunnel serves it.
//   ANY  <base>/v2/tunnels/<tunnel>/origin/<path>?<query>       a phone's request, with
//        "X-Kestrova-Relay-Authorization"; relayed as one stream, answered from its frames.
//   GET  /control/state                                          what the stand-in saw, as JSON
//   POST /control/credit?mode=immediate|trickle|withhold        response credit for new streams
//   POST /control/close?code=N | /control/bad-frame | /control/text | /control/pause-reading?ms=N
//   POST /control/ping?stream=S&seq=Q&payload=P | /control/frame?hex=H   frames of the test's own
//   POST <base>/v2/tunnels/<tunnel>/tokens        a token for {"scope":...,"ttlSeconds":N} to a holder
//        of an enrolment or bridge token ("X-Kestrova-Relay-Bridge-Authorization: Bearer <token>"):
//        200 {"token":"v1.<claims>.<sig>",...}; minted tokens are accepted from then on.
//   POST /control/mint?answer=201|revoked|500|slow[&ms=N]   the next token request's answer
//   POST /control/bridge-token-ttl?seconds=N   the lifetime of bridge tokens minted from now on
//   GET  /control/tokens   token requests seen (bodies, content type, whether "Authorization" came)
//   GET  <base>/kestrova-relay/v1/bridge/<tunnel>/next?targetDeviceID=...   the long-poll bridge's
//        poll: 200 with the oldest waiting phone request, or 204 after --poll-hold-ms
//   POST <base>/kestrova-relay/v1/bridge/<tunnel>/responses/<request>   its answer to one request
//   ANY  <base>/kestrova-relay/v1/tunnels/<tunnel>/<encoded origin>   a phone's request through the
//        long-poll tunnel, with "X-Kestrova-Relay-Authorization"; <encoded origin> is the origin path
//        and query with each segment percent-encoded ("changes%3Fsince%3D5")
//   POST <base>/v2/enroll        {"targetDeviceID": id} -> 201 {"tunnelID", "enrollToken"}, a new tunnel each time
//   POST /control/enroll?answer=created|ok|array|short-id|empty-id&delayMs=N   how later enrolments are answered
//   GET  /control/enrollments    {"count": n, "lastTargetDeviceID": id, "lastContentType": type}
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The values run on from 1 in the order written (requestBody 2, responseHead 4, errorFrame 7,
// window 10) and go onto the wire as one byte, so a new type belongs at the end: one put in the
// middle would renumber those after it.
enum FrameType : std::uint8_t {
  requestHead = 1, requestBody, requestEnd, responseHead, responseBody, responseEnd, errorFrame, ping, pong, window
};

// A tunnel message in decoded form. The type stays a raw byte because decodeFrame does not check
// it against FrameType; a number outside the enum is carried along like any other.
struct Frame {
  std::uint8_t type = 0;
  std::uint32_t streamID = 0;
  std::uint32_t seq = 0;
  std::string payload;
};

// Writes the highest byte first, whatever the machine's own byte order: 65536 becomes the bytes 00
// 01 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Reads what putU32 wrote. It does no bounds check, so the caller must know that four bytes exist
// at `at`. The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen
// to 0xFFFFFFFF and overwrite the higher bytes.
std::uint32_t getU32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(in[at + i]);
  return value;
}

// Layout: bytes 0-3 hold the mark, 4 the type, 5-8 the stream, 9-12 the sequence number, 13-16 the
// payload length, and the payload starts at 17. A ping with payload "pause" is therefore 22 bytes
// long. decodeFrame uses the same offsets, so the two must change together.
std::string encodeFrame(const Frame& frame) {
  std::string out = "KVR1";
  out += static_cast<char>(frame.type);
  putU32(out, frame.streamID);
  putU32(out, frame.seq);
  putU32(out, static_cast<std::uint32_t>(frame.payload.size()));
  return out + frame.payload;
}

// One message must hold exactly one frame. Fewer than 17 bytes, another mark, or a stated length
// that differs from the bytes that follow the header (too few or too many) gives nullopt, which
// dispatch records as unexpected.
std::optional<Frame> decodeFrame(const std::string& bytes) {
  if (bytes.size() < 17 || bytes.compare(0, 4, "KVR1") != 0) return std::nullopt;
  Frame frame{static_cast<std::uint8_t>(bytes[4]), getU32(bytes, 5), getU32(bytes, 9), {}};
  if (getU32(bytes, 13) != bytes.size() - 17) return std::nullopt;
  frame.payload = bytes.substr(17);
  return frame;
}

// The four bytes that a window frame carries: the number of bytes of credit to add.
// Bridge::dispatch reads the agent's window frames in the same form.
std::string windowPayload(std::uint32_t increment) {
  std::string out;
  putU32(out, increment);
  return out;
}

// Decodes in a single pass, so "%253F" becomes "%3F" and not "?". A percent sign without two hex
// digits after it is kept as it stands, which also keeps stoi from throwing, and a plus sign is
// not turned into a space.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" stays inside its value. "a=1&b" gives
// a="1" and b="", and of two items with the same name the later one wins.
std::map<std::string, std::string> queryItems(const std::string& query) {
  std::map<std::string, std::string> items;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const std::size_t equals = item.find('=');
    items[percentDecoded(item.substr(0, equals))] = equals == std::string::npos ? "" : percentDecoded(item.substr(equals + 1));
    start = end + 1;
  }
  return items;
}

// One phone request in flight: the frames the agent sent for it, and the request credit it gave.
struct PhoneStream {
  // Guards all the fields below. The I/O thread fills them in Bridge::dispatch and Bridge::ended,
  // and the phone's connection thread waits on `changed` in relayPhoneRequest.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Frame> frames;
  // Counted in bytes: each body frame sent lowers it by its length, and each window frame from the
  // agent for this stream raises it.
  std::int64_t requestCredit = 4'194'304;
  // Set by Bridge::ended so that a waiting phone thread wakes at once instead of sitting out its
  // time limit.
  bool bridgeGone = false;
};

// What the tests ask for through /control/state. Connection threads and the I/O thread both write
// here, so each access holds `lock`.
struct Observations {
  std::mutex lock;
  int bridgesAccepted = 0;
  int handshakesRefused = 0;
  std::string lastTargetDeviceID;
  int lastCloseCode = 0;
  std::string lastCloseReason;
  int pongs = 0;
  // Stays JSON null until the first pong arrives; afterwards it holds the latest one only.
  nlohmann::json lastPong;
  nlohmann::json errorFrames = nlohmann::json::array();
  nlohmann::json unexpected = nlohmann::json::array();
  // relayPhoneRequest copies this once at its start, so a change touches later requests and leaves
  // those under way as they were.
  std::string creditMode = "immediate";
};

Observations observed;

// The agent's WebSocket, driven on the I/O thread: an async read loop and one write queue.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // The timer shares the socket's executor, so a pause that ends resumes on the same I/O thread as
  // the reads and writes.
  explicit Bridge(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)), timer_(ws_.get_executor()) {}

  // Needs a bridge already owned by a shared_ptr, as shared_from_this requires, so it cannot move
  // into the constructor. From here on the pending read holds a reference to the bridge and keeps
  // it alive until the read ends with an error.
  void start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
  }

  bool alive() const { return alive_.load(); }

  void sendFrame(const Frame& frame) { sendMessage(encodeFrame(frame), true); }

  // May be called from any thread: the queue is touched only in the posted handler, and messages
  // posted by one thread keep their order. The binary flag travels with its bytes, so a text
  // message can stand between binary ones.
  void sendMessage(std::string bytes, bool binary) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), binary]() mutable {
      self->writes_.emplace_back(std::move(bytes), binary);
      self->writeNext();
    });
  }

  // Only starts the closing handshake. The read loop then ends with an error, and ended() records
  // the close reason and wakes the waiting phone threads.
  void close(int code) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), [self](beast::error_code) {});
    });
  }

  // Reads nothing, and so answers no WebSocket ping, for `pause`. The read already waiting takes
  // effect first: a tunnel ping makes the agent's pong end it.
  void pauseReading(std::chrono::milliseconds pause) {
    // The pause is posted before the ping goes out. The other way round, the agent's pong could
    // end the waiting read and start the next one before the pause was set.
    asio::post(ws_.get_executor(), [self = shared_from_this(), pause] { self->pausedUntil_ = std::chrono::steady_clock::now() + pause; });
    sendFrame(Frame{ping, 0, 0, "pause"});
  }

  // Must come before the stream's first frame is sent, because dispatch drops frames for a stream
  // it does not find in the map.
  std::shared_ptr<PhoneStream> openStream(std::uint32_t id) {
    auto stream = std::make_shared<PhoneStream>();
    std::lock_guard lock(lock_);
    streams_[id] = stream;
    return stream;
  }
  // Frames that still arrive for this id are dropped by dispatch. A thread that holds the stream's
  // shared_ptr can go on using it.
  void closeStream(std::uint32_t id) {
    std::lock_guard lock(lock_);
    streams_.erase(id);
  }
  // Gives 1, 3, 5 and so on, odd numbers only. It is atomic because several phone threads may
  // share one bridge; each new bridge counts from 1 again.
  std::uint32_t nextStreamID() { return nextID_.fetch_add(2); }

 private:
  // Keeps one read in flight at a time: the next begins only after the last message was
  // dispatched, so frames reach their streams in the order they arrived.
  void readNext() {
    const auto now = std::chrono::steady_clock::now();
    if (pausedUntil_ > now) {
      timer_.expires_at(pausedUntil_);
      // Goes back through readNext rather than straight to the read, so a pause that was extended
      // in the meantime is waited out too.
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->readNext(); });
      return;
    }
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->ended();
      std::string bytes = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would arrive with the
      // previous one still in front of it.
      self->buffer_.consume(self->buffer_.size());
      self->dispatch(bytes);
      self->readNext();
    });
  }

  // Sorts one message from the agent: undecodable bytes and pongs end in `observed`, a window
  // frame raises its stream's credit, and other frames queue for the phone thread of their stream.
  void dispatch(const std::string& bytes) {
    const auto frame = decodeFrame(bytes);
    if (!frame) {
      std::lock_guard lock(observed.lock);
      observed.unexpected.push_back("not a frame");
      return;
    }
    if (frame->type == pong) {
      std::lock_guard lock(observed.lock);
      ++observed.pongs;
      observed.lastPong = {{"streamID", frame->streamID}, {"seq", frame->seq}, {"payload", frame->payload}};
      return;
    }
    // There is no return here: an error is recorded for the tests and then also delivered to its
    // stream, where it ends the phone's request.
    if (frame->type == errorFrame) {
      std::lock_guard lock(observed.lock);
      observed.errorFrames.push_back({{"streamID", frame->streamID}, {"payload", frame->payload}});
    }
    // The copied shared_ptr keeps the stream alive once lock_ is released, even if its phone
    // thread calls closeStream meanwhile.
    std::shared_ptr<PhoneStream> stream;
    {
      std::lock_guard lock(lock_);
      const auto entry = streams_.find(frame->streamID);
      if (entry != streams_.end()) stream = entry->second;
    }
    // A late frame for a stream that is already closed is normal, for instance after the phone
    // went away, so it is not counted as unexpected.
    if (!stream) return;
    std::lock_guard lock(stream->lock);
    if (frame->type == window && frame->payload.size() == 4) {
      stream->requestCredit += getU32(frame->payload, 0);
    } else {
      stream->frames.push_back(*frame);
    }
    stream->changed.notify_all();
  }

  // Beast allows one write at a time on a WebSocket, which writing_ enforces. Both sendMessage and
  // the completion handler call this, so the queue drains without a loop.
  void writeNext() {
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    ws_.binary(writes_.front().second);
    // The buffer only points at the bytes, so the message stays at the front of the queue until
    // the handler pops it. Appending to a deque does not move the elements already there.
    ws_.async_write(asio::buffer(writes_.front().first), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->writing_ = false;
      self->writes_.pop_front();
      if (error) return;
      self->writeNext();
    });
  }

  // Runs once the read loop has failed, whether through a close from either side or a broken
  // connection. alive_ goes false first, so that new phone requests are refused while the open
  // streams are being told.
  void ended() {
    alive_ = false;
    {
      std::lock_guard lock(observed.lock);
      observed.lastCloseCode = ws_.reason().code;
      observed.lastCloseReason = std::string(ws_.reason().reason.c_str());
    }
    std::lock_guard lock(lock_);
    // Frames queued earlier are left in place: the phone thread takes those before it acts on
    // bridgeGone. A stream's lock is taken here while lock_ is held, so code that holds a stream's
    // lock must not call openStream or closeStream.
    for (auto& [id, stream] : streams_) {
      std::lock_guard streamLock(stream->lock);
      stream->bridgeGone = true;
      stream->changed.notify_all();
    }
  }

  // Must stay declared before timer_, whose initializer takes its executor from ws_.
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  // The buffer, the write queue, writing_ and pausedUntil_ are used on the I/O thread alone and so
  // have no lock. Touch them from another thread only by posting to the executor.
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> writes_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point pausedUntil_{};
  std::atomic<bool> alive_{true};
  std::atomic<std::uint32_t> nextID_{1};
  // Guards streams_, which phone threads change and the I/O thread searches.
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<PhoneStream>> streams_;
};

// Filled in by main before any other thread starts and then read without a lock. The exception is
// bridgeTokenTTL, which a control route can change and which mintLock guards.
struct Settings {
  // Put directly before routes that start with a slash, so it has no trailing slash itself:
  // "/relay" gives "/relay/v2/tunnels/".
  std::string base;
  std::set<std::string> enrollTokens;
  std::string targetDeviceID = "mac-1";
  std::int64_t bridgeTokenTTL = 3600;
  std::chrono::milliseconds pollHold{1000};
};

Settings settings;

// Tokens given on the command line and minted since; read by the connection threads.
std::mutex tokensLock;
std::set<std::string> bridgeTokens;
std::set<std::string> relayTokens;

// Takes tokensLock itself, and the mutex is not recursive, so a caller must not hold it already.
bool knownToken(const std::set<std::string>& tokens, const std::string& token) {
  std::lock_guard lock(tokensLock);
  return tokens.count(token) != 0;
}
std::mutex tunnelsLock;
// Holds the last accepted bridge of each tunnel. Entries are replaced but not removed, so a bridge
// found here may have ended, and callers have to ask alive().
std::map<std::string, std::shared_ptr<Bridge>> tunnels;

// With a tunnel name it returns that tunnel's latest bridge, alive or not. Without one, as the
// control routes call it, it returns the first live bridge in the order of tunnel names, or null.
std::shared_ptr<Bridge> newestBridge(const std::string& tunnel = {}) {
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

// Blocks until all bytes are handed over and throws when the peer is gone. relayPhoneRequest
// relies on that exception to notice a phone that hung up.
void writeAll(tcp::socket& socket, const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

// A complete answer with its length. It announces "Connection: close" because serveConnection
// reads a single request and then lets the socket go.
void answer(tcp::socket& socket, int status, const std::string& body, const std::string& type = "text/plain") {
  writeAll(socket, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Declared ahead because serveControl calls it, while its body needs the minting and long-poll
// state defined further down.
bool serveTokenControl(tcp::socket& socket, const std::string& path, const std::map<std::string, std::string>& query);

// Routes by path alone, whatever the method. A required parameter that is missing makes at()
// throw, which ends the connection in serveConnection's handler without an HTTP answer.
void serveControl(tcp::socket& socket, const std::string& path, const std::map<std::string, std::string>& query) {
  const auto bridge = newestBridge();
  // Sends the 409 itself when no bridge is live, so a route only has to return on false.
  const auto need = [&]() -> bool {
    if (bridge) return true;
    answer(socket, 409, "no bridge");
    return false;
  };
  if (path == "/control/state") {
    nlohmann::json state;
    {
      std::lock_guard lock(observed.lock);
      state = {{"connected", bridge != nullptr}, {"bridgesAccepted", observed.bridgesAccepted},
               {"handshakesRefused", observed.handshakesRefused}, {"lastTargetDeviceID", observed.lastTargetDeviceID},
               {"lastCloseCode", observed.lastCloseCode}, {"lastCloseReason", observed.lastCloseReason},
               {"pongs", observed.pongs}, {"lastPong", observed.lastPong}, {"errorFrames", observed.errorFrames},
               {"unexpected", observed.unexpected}};
    }
    return answer(socket, 200, state.dump(), "application/json");
  }
  // Asked before the chain below, whose last branch answers 404 to paths it does not know.
  if (serveTokenControl(socket, path, query)) return;
  if (path == "/control/credit") {
    std::lock_guard lock(observed.lock);
    observed.creditMode = query.count("mode") ? query.at("mode") : "immediate";
  } else if (path == "/control/close") {
    if (!need()) return;
    bridge->close(std::stoi(query.at("code")));
  } else if (path == "/control/bad-frame") {
    if (!need()) return;
    bridge->sendMessage("this is no frame", true);
  } else if (path == "/control/text") {
    if (!need()) return;
    bridge->sendMessage("hello", false);
  } else if (path == "/control/pause-reading") {
    if (!need()) return;
    bridge->pauseReading(std::chrono::milliseconds(std::stoi(query.at("ms"))));
  } else if (path == "/control/ping") {
    if (!need()) return;
    bridge->sendFrame(Frame{ping, static_cast<std::uint32_t>(std::stoul(query.at("stream"))),
                            static_cast<std::uint32_t>(std::stoul(query.at("seq"))), query.at("payload")});
  } else if (path == "/control/frame") {
    if (!need()) return;
    const std::string& hex = query.at("hex");
    std::string bytes;
    // Takes two digits at a time: "4b56" becomes the two bytes "KV", and an odd last digit is
    // ignored. The bytes are sent without encodeFrame, so a test can send frames that break the
    // layout.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    bridge->sendMessage(bytes, true);
  } else {
    return answer(socket, 404, "unknown control route");
  }
  // Says that the command was taken, not that the agent has received anything: the bridge's
  // methods only post work to the I/O thread.
  answer(socket, 200, "ok");
}

// Checks the token, finishes the WebSocket handshake on this connection's thread and then hands
// the socket to the I/O thread. The refusals are plain HTTP answers, so they have to come before
// the socket is moved into the stream.
void acceptBridge(tcp::socket socket, const http::request<http::string_body>& request, const std::string& tunnel,
                  const std::map<std::string, std::string>& query) {
  const auto header = request.find("X-Kestrova-Relay-Bridge-Authorization");
  const std::string value = header == request.end() ? std::string() : std::string(header->value());
  int refusal = 0;
  // "Bearer " is seven characters long, so a value of just that length carries no token and counts
  // as missing (401) rather than unknown (403).
  if (!value.starts_with("Bearer ") || value.size() == 7) {
    refusal = 401;
  } else if (!knownToken(bridgeTokens, value.substr(7))) {
    refusal = 403;
  }
  if (refusal != 0) {
    {
      std::lock_guard lock(observed.lock);
      ++observed.handshakesRefused;
    }
    return answer(socket, refusal, refusal == 401 ? "bridge token required" : "bridge token refused");
  }
  socket.set_option(tcp::no_delay(true));  // frames go out as written, as a real relay's would
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Room for the 17-byte header, a payload of 1 MiB and 64 KiB more. A larger message fails the
  // read and so ends the bridge.
  ws.read_message_max(17 + 1'048'576 + 65'536);
  // Sends each message as one WebSocket frame instead of letting Beast split it.
  ws.auto_fragment(false);
  // serveConnection has already read the upgrade request from the socket, so it is passed in here;
  // a plain accept() would wait for another one.
  ws.accept(request);
  auto bridge = std::make_shared<Bridge>(std::move(ws));
  {
    std::lock_guard lock(observed.lock);
    ++observed.bridgesAccepted;
    observed.lastTargetDeviceID = query.count("targetDeviceID") ? query.at("targetDeviceID") : "";
  }
  {
    std::lock_guard lock(tunnelsLock);
    // A later bridge takes over the tunnel's new requests. The one it replaces is not closed:
    // requests under way hold their own pointer to it and can finish there.
    tunnels[tunnel] = bridge;
  }
  bridge->start();
}

// A phone names a relay token it was given; before any relay token exists, any value passes.
bool phoneAuthorized(const http::request<http::string_body>& request) {
  const auto authorization = request.find("X-Kestrova-Relay-Authorization");
  if (authorization == request.end()) return false;
  std::string value(authorization->value());
  if (value.starts_with("Bearer ")) value = value.substr(7);
  std::lock_guard lock(tokensLock);
  // The value is tried both without and with its "Bearer " prefix, so a token that was configured
  // with that word in front matches as well.
  return relayTokens.empty() || relayTokens.count(value) != 0 || relayTokens.count(std::string(authorization->value())) != 0;
}

// With `url` set it uses "-" and "_" and leaves out the padding, as token parts need. The byte "a"
// becomes "YQ" that way and "YQ==" otherwise.
std::string base64(const std::string& bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = (static_cast<std::uint8_t>(bytes[at]) << 16) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 63];
  }
  const std::size_t left = bytes.size() - at;
  // One byte left over gives two letters and two bytes give three; the missing low bits of the
  // last letter are zero. Padding fills the group up to four in the standard form only.
  if (left > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (left == 2) group |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (left == 2) out += alphabet[(group >> 6) & 63];
    if (!url) out += left == 2 ? "=" : "==";
  }
  return out;
}

// Strict on purpose for a bridge's answer: the length must be a multiple of four, and a character
// outside the standard alphabet, line breaks included, gives nullopt. Empty text is valid and
// gives an empty body.
std::optional<std::string> unbase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      std::size_t value = 0;
      // Padding is accepted only as the third or fourth character of the last group. The branch
      // below refuses a letter that follows it, as in "YQ=A".
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        ++padding;
      } else if (padding > 0 || (value = alphabet.find(c)) == std::string::npos) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Each padding sign drops one byte: "YQ==" yields only the first byte, "a".
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// One scripted reply. "201" changes just the status of a successful answer, "slow" delays the
// normal handling by `ms`, and a word that serveTokens does not test for leaves the normal answer.
struct MintScript {
  std::string answer;  // "201", "revoked", "500", "slow"
  int ms = 0;
};
// Guards the scripts, the count and the recorded requests below, and also settings.bridgeTokenTTL.
std::mutex mintLock;
std::deque<MintScript> mintScripts;
int mintCount = 0;
nlohmann::json mintRequests = nlohmann::json::array();

// Records the request, applies at most one scripted reply, then checks in order the credential,
// the body and the scope before it mints. The new token goes into the accepted set before it is
// sent, so the agent can use it at once.
void serveTokens(tcp::socket& socket, const http::request<http::string_body>& request, const std::string& tunnel) {
  const auto header = request.find("X-Kestrova-Relay-Bridge-Authorization");
  const std::string value = header == request.end() ? std::string() : std::string(header->value());
  const std::string credential = value.starts_with("Bearer ") ? value.substr(7) : std::string();
  std::optional<MintScript> script;
  {
    std::lock_guard lock(mintLock);
    // Counting and taking a script come before the checks, so a request that is refused shows up
    // in /control/tokens too and uses up a script.
    ++mintCount;
    nlohmann::json seen = {{"body", request.body()}, {"contentType", std::string(request[http::field::content_type])},
                           {"hasAuthorization", request.find(http::field::authorization) != request.end()}};
    mintRequests.push_back(seen);
    if (!mintScripts.empty()) {
      script = mintScripts.front();
      mintScripts.pop_front();
    }
  }
  // Sleeps with mintLock released, so other token requests and the control routes carry on
  // meanwhile.
  if (script && script->answer == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(script->ms));
  if (script && script->answer == "revoked") return answer(socket, 403, R"({"error":"bridge_token_revoked"})", "application/json");
  if (script && script->answer == "500") return answer(socket, 500, "relay exploded", "text/plain");
  if (credential.empty()) return answer(socket, 401, R"({"error":"unauthorized"})", "application/json");
  // The enrolment tokens do not change after main has read the options, so they need no lock;
  // bridge tokens grow with minting and go through knownToken.
  if (!settings.enrollTokens.count(credential) && !knownToken(bridgeTokens, credential)) {
    return answer(socket, 403, R"({"error":"forbidden"})", "application/json");
  }
  nlohmann::json asked;
  try {
    asked = nlohmann::json::parse(request.body());
  } catch (const std::exception&) {
    return answer(socket, 400, R"({"error":"bad_request"})", "application/json");
  }
  const std::string scope = asked.value("scope", "");
  if (scope != "bridge" && scope != "relay") return answer(socket, 400, R"({"error":"bad_scope"})", "application/json");
  std::int64_t ttl = 0;
  {
    std::lock_guard lock(mintLock);
    // A lifetime named in the request wins. The configured one fills in when it is absent, for
    // either scope.
    ttl = asked.contains("ttlSeconds") ? asked["ttlSeconds"].get<std::int64_t>() : settings.bridgeTokenTTL;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::json claims = {{"scope", scope}, {"tunnelID", tunnel}, {"targetDeviceID", settings.targetDeviceID},
                                 {"iat", now}, {"exp", now + ttl}};
  static std::atomic<int> serial{0};
  // The serial keeps two tokens apart when they are minted in the same second with equal claims.
  // The last part is a label and not a computed signature: a token is recognised by its whole text
  // in the sets, and its "exp" is not looked at again.
  const std::string token = "v1." + base64(claims.dump(), true) + ".sig" + std::to_string(++serial);
  {
    std::lock_guard lock(tokensLock);
    (scope == "bridge" ? bridgeTokens : relayTokens).insert(token);
  }
  const nlohmann::json minted = {{"token", token}, {"scope", scope}, {"tunnelID", tunnel},
                                 {"targetDeviceID", settings.targetDeviceID}, {"issuedAt", now}, {"expiresAt", now + ttl}};
  answer(socket, script && script->answer == "201" ? 201 : 200, minted.dump(), "application/json");
}

// The long-poll tunnel: phone requests wait in a queue until a poll takes them, then for the answer
// the bridge posts.
struct LongPollExchange {
  // The JSON handed to the poll. Its "requestID" is the key under which the bridge's answer finds
  // its way back.
  nlohmann::json pending;
  // Empty until the bridge posts; the phone's thread waits for it to be set.
  std::optional<nlohmann::json> answer;
};
std::mutex longPollLock;
// One condition serves waiting polls and waiting phones of all tunnels, so it takes notify_all,
// and each waiter tests its own predicate.
std::condition_variable longPollChanged;
std::map<std::string, std::deque<std::shared_ptr<LongPollExchange>>> longPollQueues;
// An exchange moves here from its tunnel's queue when a poll takes it. The request numbers are
// counted across all tunnels, so the ids do not collide in this one map.
std::map<std::string, std::shared_ptr<LongPollExchange>> longPollInFlight;
int longPollCount = 0;
int longPollRequestCount = 0;

bool bridgeAuthorized(const http::request<http::string_body>& request) {
  const auto header = request.find("X-Kestrova-Relay-Bridge-Authorization");
  const std::string value = header == request.end() ? std::string() : std::string(header->value());
  return value.starts_with("Bearer ") && knownToken(bridgeTokens, value.substr(7));
}

// The bridge's two calls: "/next" waits for a request and takes it, and "/responses/<id>" fills in
// the answer and wakes the phone's thread.
void serveLongPollBridge(tcp::socket& socket, const http::request<http::string_body>& request, const std::string& tunnel,
                         const std::string& route) {
  if (!bridgeAuthorized(request)) return answer(socket, 403, "bridge token refused");
  if (route == "/next") {
    std::unique_lock lock(longPollLock);
    ++longPollCount;
    // The reference outlives the wait, which releases the lock, because inserting into a map does
    // not move its elements and no code erases a queue.
    auto& queue = longPollQueues[tunnel];
    if (!longPollChanged.wait_for(lock, settings.pollHold, [&] { return !queue.empty(); })) {
      lock.unlock();
      // A 204 has no body, so it is written by hand instead of through answer(), which would add a
      // content type and length.
      return writeAll(socket, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
    const auto exchange = queue.front();
    queue.pop_front();
    // Entered before the request is sent out, so that even an immediate answer from the bridge
    // finds it.
    longPollInFlight[exchange->pending["requestID"].get<std::string>()] = exchange;
    lock.unlock();
    return answer(socket, 200, exchange->pending.dump(), "application/json");
  }
  if (route.starts_with("/responses/") && request.method() == http::verb::post) {
    const std::string requestID = percentDecoded(route.substr(11));
    nlohmann::json posted;
    try {
      posted = nlohmann::json::parse(request.body());
    } catch (const std::exception&) {
      return answer(socket, 400, "not JSON");
    }
    {
      std::lock_guard lock(longPollLock);
      const auto entry = longPollInFlight.find(requestID);
      if (entry == longPollInFlight.end()) return answer(socket, 404, "no such request");
      entry->second->answer = posted;
      // A second answer to the same request finds nothing and gets 404. The phone's thread still
      // holds the exchange through its own pointer.
      longPollInFlight.erase(entry);
    }
    longPollChanged.notify_all();
    return answer(socket, 200, "ok");
  }
  answer(socket, 404, "not found");
}

// Queues the request as JSON, wakes a poll, then blocks until the answer is posted and turns it
// back into HTTP. After 120 seconds without one the phone gets 504.
void relayLongPollPhoneRequest(tcp::socket& socket, const http::request<http::string_body>& request,
                               const std::string& tunnel, const std::string& originPath, const std::string& query) {
  if (!phoneAuthorized(request)) return answer(socket, 401, "relay token required");
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& field : request) {
    const std::string name(field.name_string());
    // These three belong to the phone's own connection to the relay; the body's length follows
    // from the body that is sent along.
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    headers[name] = std::string(field.value());
  }
  auto exchange = std::make_shared<LongPollExchange>();
  {
    std::lock_guard lock(longPollLock);
    exchange->pending = {{"requestID", "lp-" + std::to_string(++longPollRequestCount)}, {"method", std::string(request.method_string())},
                         {"originPath", originPath}, {"headers", headers}};
    if (!query.empty()) exchange->pending["query"] = query;
    if (!request.body().empty()) exchange->pending["bodyBase64"] = base64(request.body(), false);
    longPollQueues[tunnel].push_back(exchange);
  }
  longPollChanged.notify_all();
  std::unique_lock lock(longPollLock);
  if (!longPollChanged.wait_for(lock, 120s, [&] { return exchange->answer.has_value(); })) {
    lock.unlock();
    return answer(socket, 504, "no answer through the tunnel");
  }
  // Copied under the lock so that decoding and the blocking write to the phone can run without it.
  const nlohmann::json posted = *exchange->answer;
  lock.unlock();
  const auto body = unbase64(posted.value("bodyBase64", ""));
  if (!body) return answer(socket, 502, "the bridge's body is not base64");
  std::string head = "HTTP/1.1 " + std::to_string(posted["status"].get<int>()) + " X\r\nContent-Type: " +
                     posted.value("contentType", "") + "\r\n";
  for (const auto& [name, value] : posted["headers"].items()) head += name + ": " + value.get<std::string>() + "\r\n";
  // The length is that of the decoded body, not of the base64 text the bridge posted.
  writeAll(socket, head + "Content-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body);
}

// The token routes' control: scripted answers, the bridge-token lifetime and what was seen. False
// for any other route.
bool serveTokenControl(tcp::socket& socket, const std::string& path, const std::map<std::string, std::string>& query) {
  if (path == "/control/mint") {
    std::lock_guard lock(mintLock);
    // Scripts queue up: two calls before a token request set the answers of the next two requests,
    // in that order.
    mintScripts.push_back({query.count("answer") ? query.at("answer") : "", query.count("ms") ? std::stoi(query.at("ms")) : 0});
    answer(socket, 200, "ok");
    return true;
  }
  if (path == "/control/bridge-token-ttl") {
    std::lock_guard lock(mintLock);
    settings.bridgeTokenTTL = std::stoll(query.at("seconds"));
    answer(socket, 200, "ok");
    return true;
  }
  if (path == "/control/tokens") {
    // The three locks below are taken one after another and not nested, so no lock order arises.
    // The figures may therefore stem from slightly different moments.
    nlohmann::json state;
    {
      std::lock_guard lock(mintLock);
      state = {{"mints", mintCount}, {"requests", mintRequests}};
    }
    {
      std::lock_guard lock(tokensLock);
      state["bridgeTokens"] = bridgeTokens.size();
      state["relayTokens"] = relayTokens.size();
    }
    {
      std::lock_guard lock(longPollLock);
      state["polls"] = longPollCount;
    }
    answer(socket, 200, state.dump(), "application/json");
    return true;
  }
  return false;
}

// One phone request through the tunnel: head, body frames within the agent's request credit, end;
// then the answer's frames as an HTTP answer, with response credit granted as the mode says.
void relayPhoneRequest(tcp::socket& socket, const http::request<http::string_body>& request, const std::string& tunnel,
                       const std::string& originPath, const std::string& query) {
  if (!phoneAuthorized(request)) return answer(socket, 401, "relay token required");
  const auto bridge = newestBridge(tunnel);
  // The map may still hold a bridge that has ended, hence the second test.
  if (!bridge || !bridge->alive()) return answer(socket, 503, "tunnel offline");
  std::string mode;
  {
    std::lock_guard lock(observed.lock);
    mode = observed.creditMode;
  }
  // The response bytes the agent may send before it gets more credit: 4 MiB for "immediate", 64
  // KiB for "trickle" and none for "withhold", where no window frame follows later either.
  const std::int64_t initialWindow = mode == "immediate" ? 4'194'304 : mode == "trickle" ? 65'536 : 0;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& field : request) {
    const std::string name(field.name_string());
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    headers[name] = std::string(field.value());
  }
  nlohmann::json head = {{"v", 1}, {"method", std::string(request.method_string())}, {"originPath", originPath},
                         {"query", query}, {"headers", headers}, {"window", initialWindow}};
  if (!request.body().empty()) head["contentLength"] = request.body().size();

  const std::uint32_t id = bridge->nextStreamID();
  // Registered before the head is sent; the agent's first frames could otherwise arrive for a
  // stream that dispatch does not know.
  const auto stream = bridge->openStream(id);
  bridge->sendFrame(Frame{requestHead, id, 0, head.dump()});
  std::uint32_t seq = 1;
  const std::string& body = request.body();
  for (std::size_t at = 0; at < body.size();) {
    // Cuts the body into pieces of at most 1 MiB. A body of 2,500,000 bytes goes out as 1,048,576,
    // 1,048,576 and 402,848 bytes with sequence numbers 1 to 3, and the end frame has 4. An empty
    // body sends no piece, and the end has 1.
    const std::size_t length = std::min<std::size_t>(1'048'576, body.size() - at);
    {
      std::unique_lock lock(stream->lock);
      stream->changed.wait_for(lock, 60s, [&] { return stream->requestCredit >= 1 || stream->bridgeGone; });
      stream->requestCredit -= static_cast<std::int64_t>(length);
    }
    bridge->sendFrame(Frame{requestBody, id, seq++, body.substr(at, length)});
    at += length;
  }
  bridge->sendFrame(Frame{requestEnd, id, seq, {}});

  // Once the head is out, a failure can no longer become an HTTP status: the answer is cut off by
  // closing the connection.
  bool headSent = false;
  try {
    for (;;) {
      Frame frame;
      {
        std::unique_lock lock(stream->lock);
        if (!stream->changed.wait_for(lock, 120s, [&] { return !stream->frames.empty() || stream->bridgeGone; }) ||
            stream->frames.empty()) {
          // Released first because writing to the phone can block, and dispatch needs this lock on
          // the I/O thread that serves the whole bridge.
          lock.unlock();
          if (!headSent) answer(socket, 504, "no answer through the tunnel");
          break;
        }
        frame = std::move(stream->frames.front());
        stream->frames.pop_front();
      }
      if (frame.type == responseHead) {
        const auto answerHead = nlohmann::json::parse(frame.payload);
        std::string text = "HTTP/1.1 " + std::to_string(answerHead["status"].get<int>()) + " X\r\n";
        for (const auto& [name, value] : answerHead["headers"].items()) text += name + ": " + value.get<std::string>() + "\r\n";
        // Without a stated length the phone recognises the end of the body by the connection
        // closing.
        if (answerHead.contains("contentLength")) text += "Content-Length: " + std::to_string(answerHead["contentLength"].get<std::int64_t>()) + "\r\n";
        writeAll(socket, text + "Connection: close\r\n\r\n");
        headSent = true;
      } else if (frame.type == responseBody) {
        writeAll(socket, frame.payload);
        if (mode == "trickle") std::this_thread::sleep_for(5ms);
        // Credit is returned for exactly the bytes just written, and only after the write, so a
        // phone that reads slowly slows the agent down in turn.
        if (mode != "withhold") bridge->sendFrame(Frame{window, id, 0, windowPayload(static_cast<std::uint32_t>(frame.payload.size()))});
      } else if (frame.type == responseEnd) {
        break;
      } else if (frame.type == errorFrame) {
        if (!headSent) answer(socket, 502, frame.payload, "application/json");
        break;
      }
    }
  } catch (const std::exception&) {
    // The phone went away: the agent stops the stream.
    bridge->sendFrame(Frame{errorFrame, id, 0, R"({"code":"cancelled"})"});
  }
  bridge->closeStream(id);
}

// How enrolments are answered and what the last one held. Unlike a mint script, the chosen answer
// stays in force until it is changed.
struct Enrolments {
  std::mutex lock;
  std::string answer = "created";
  int delayMs = 0;
  int count = 0;
  std::string lastTargetDeviceID;
  std::string lastContentType;
};

Enrolments enrolments;

// Collects bits and emits a letter for each six. For "a" the first six bits give "Y"; the two left
// over are shifted up by four and give "Q". No padding is written.
std::string base64URL(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::string randomLetters(std::size_t count) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 generator{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += letters[generator() % 36];
  return out;
}

// The enrolment route and its two control routes; false for any other path.
bool serveEnrollment(tcp::socket& socket, const http::request<http::string_body>& request, const std::string& path,
                     const std::map<std::string, std::string>& query) {
  if (path == "/control/enroll") {
    std::lock_guard lock(enrolments.lock);
    // A call without "answer" keeps the one in force, whereas a call without "delayMs" sets the
    // delay back to zero.
    if (query.count("answer")) enrolments.answer = query.at("answer");
    enrolments.delayMs = query.count("delayMs") ? std::stoi(query.at("delayMs")) : 0;
    answer(socket, 200, "ok");
    return true;
  }
  if (path == "/control/enrollments") {
    nlohmann::json state;
    {
      std::lock_guard lock(enrolments.lock);
      state = {{"count", enrolments.count}, {"lastTargetDeviceID", enrolments.lastTargetDeviceID},
               {"lastContentType", enrolments.lastContentType}};
    }
    answer(socket, 200, state.dump(), "application/json");
    return true;
  }
  if (path != settings.base + "/v2/enroll") return false;
  if (request.method() != http::verb::post) {
    answer(socket, 405, "POST only");
    return true;
  }
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is no object and so gets the same 400 as a missing id.
  const auto body = nlohmann::json::parse(request.body(), nullptr, false);
  if (!body.is_object() || !body.contains("targetDeviceID") || !body["targetDeviceID"].is_string()) {
    answer(socket, 400, "targetDeviceID required");
    return true;
  }
  std::string mode;
  int delayMs = 0;
  {
    std::lock_guard lock(enrolments.lock);
    ++enrolments.count;
    enrolments.lastTargetDeviceID = body["targetDeviceID"].get<std::string>();
    const auto type = request.find(http::field::content_type);
    enrolments.lastContentType = type == request.end() ? "" : std::string(type->value());
    mode = enrolments.answer;
    delayMs = enrolments.delayMs;
  }
  // Waits without the lock. The answer and the delay were copied above, so a control call made
  // during the wait affects later enrolments only.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // The normal id has 20 characters, "tun-" and 16 more; the short one has 15 and no prefix.
  const std::string tunnelID = mode == "short-id" ? randomLetters(15) : mode == "empty-id" ? "" : "tun-" + randomLetters(16);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::json claims = {{"scope", "enroll"}, {"tunnelID", tunnelID}, {"targetDeviceID", body["targetDeviceID"]},
                                 {"issuedAt", now}, {"expiresAt", now + 30 * 86400}};
  const nlohmann::json created = {{"tunnelID", tunnelID}, {"enrollToken", "v1." + base64URL(claims.dump()) + ".standin"}};
  // Valid JSON of the wrong shape, so a test can see how the agent handles an answer that is not
  // an object.
  if (mode == "array") {
    answer(socket, 201, "[]", "application/json");
  } else {
    answer(socket, mode == "ok" ? 200 : 201, created.dump(), "application/json");
  }
  return true;
}

// Serves one request on a thread of its own and then closes, except that acceptBridge takes the
// socket over for a WebSocket.
void serveConnection(tcp::socket socket) {
  try {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raises Beast's much smaller default for request bodies to 1 GiB, so that large uploads can
    // be relayed.
    parser.body_limit(std::uint64_t{1} << 30);
    http::read(socket, buffer, parser);
    http::request<http::string_body> request = parser.release();
    const std::string target(request.target());
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    // Asked first because two of its routes also begin with "/control/", and serveControl would
    // answer those with 404.
    if (serveEnrollment(socket, request, path, queryItems(query))) return;
    if (path.starts_with("/control/")) return serveControl(socket, path, queryItems(query));
    const std::string longPollPrefix = settings.base + "/kestrova-relay/v1/";
    if (path.starts_with(longPollPrefix)) {
      const std::string rest = path.substr(longPollPrefix.size());
      const std::size_t kindEnd = rest.find('/');
      // In "bridge/tun-1/next" the slashes are at 6 and 12, which gives the kind "bridge", the
      // tunnel "tun-1" and the rest "/next". Without a second slash there is no route to serve.
      const std::size_t tunnelEnd = kindEnd == std::string::npos ? std::string::npos : rest.find('/', kindEnd + 1);
      if (tunnelEnd == std::string::npos) return answer(socket, 404, "not found");
      const std::string kind = rest.substr(0, kindEnd);
      const std::string tunnel = percentDecoded(rest.substr(kindEnd + 1, tunnelEnd - kindEnd - 1));
      if (kind == "bridge") return serveLongPollBridge(socket, request, tunnel, rest.substr(tunnelEnd));
      if (kind == "tunnels") {
        // The phone encodes its origin path with query segment by segment ("?" as %3F): decoded once,
        // the text is the origin's path and query as the phone signed them. The URL's own query is
        // the relay's, never the origin's.
        const std::string origin = percentDecoded(rest.substr(tunnelEnd));
        // "/changes%3Fsince%3D5" has become "/changes?since=5" here and splits into the path
        // "/changes" and the query "since=5".
        const std::size_t originQuestion = origin.find('?');
        return relayLongPollPhoneRequest(socket, request, tunnel, origin.substr(0, originQuestion),
                                         originQuestion == std::string::npos ? "" : origin.substr(originQuestion + 1));
      }
      return answer(socket, 404, "not found");
    }
    const std::string prefix = settings.base + "/v2/tunnels/";
    if (!path.starts_with(prefix)) return answer(socket, 404, "not found");
    const std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return answer(socket, 404, "not found");
    const std::string tunnel = percentDecoded(rest.substr(0, slash));
    const std::string route = rest.substr(slash);
    if (route == "/bridge" && websocket::is_upgrade(request)) {
      return acceptBridge(std::move(socket), request, tunnel, queryItems(query));
    }
    // Removes "/origin" but keeps the slash after it: "/origin/changes" becomes "/changes". Path
    // and query are passed on still percent-encoded, unlike in the long-poll tunnel.
    if (route.starts_with("/origin/")) return relayPhoneRequest(socket, request, tunnel, route.substr(7), query);
    if (route == "/tokens" && request.method() == http::verb::post) return serveTokens(socket, request, tunnel);
    answer(socket, 404, "not found");
  } catch (const std::exception& error) {
    // An exception that left this detached thread would end the whole process, so a failed read or
    // write, or a bad number in a control call, stops here and costs one connection.
    std::cerr << "relay stand-in: " << error.what() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string option = argv[index];
    const std::string value = argv[index + 1];
    if (option == "--base") {
      // The routes bring their own leading slash, so "/" has to become an empty prefix.
      settings.base = value == "/" ? "" : value;
    } else if (option == "--bridge-token") {
      bridgeTokens.insert(value);
    } else if (option == "--relay-token") {
      relayTokens.insert(value);
    } else if (option == "--enroll-token") {
      settings.enrollTokens.insert(value);
    } else if (option == "--target-device-id") {
      settings.targetDeviceID = value;
    } else if (option == "--bridge-token-ttl") {
      settings.bridgeTokenTTL = std::stoll(value);
    } else if (option == "--poll-hold-ms") {
      settings.pollHold = std::chrono::milliseconds(std::stoi(value));
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  asio::io_context io;
  // Accepting and plain HTTP are blocking here and give the context no work of its own; without
  // the guard, run() would return before the first bridge exists.
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread ioThread([&io] { io.run(); });
  std::cout << "listening on port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket(io);
    beast::error_code error;
    acceptor.accept(socket, error);
    if (error) break;
    // A thread for each connection, because a phone's request or a poll may block for a long time
    // while its answer has to come in on another connection.
    std::thread(serveConnection, std::move(socket)).detach();
  }
  // The guard has to go before the join, since run() does not return while it exists.
  work.reset();
  ioThread.join();
  return 0;
}
