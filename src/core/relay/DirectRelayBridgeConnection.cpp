/*
 * Carries relayed requests between the WebSocket and the local origin. run() receives and decodes
 * messages on the caller's thread and passes each frame to handle(), which feeds, starts or
 * cancels the stream it finds in streams_. Answers leave on other threads, either through a pump
 * that takes streams from the queue in Pumps or through the closure a stream is given in
 * openStream(). Pumps::lock may be held while lock_ is taken, never the other way round. At the
 * end the streams are cancelled before the pumps are joined, because a join waits until a pump is
 * done with its stream.
 */
#include "core/relay/DirectRelayBridgeConnection.h"

#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayOriginBridgeError.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelaySpoolDirectory.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/relay/DirectRelayWebSocketBridgeError.h"
#include "platform/time/Semaphore.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

using Type = DirectRelayFrameType;

// WebSocket close codes by cause: 1001 when a ping gets no pong, 1002 for a binary message that
// does not decode as a frame, 1003 for a text message.
constexpr std::uint16_t closeGoingAway = 1001;
constexpr std::uint16_t closeProtocolError = 1002;
constexpr std::uint16_t closeUnsupportedData = 1003;

// Cuts on whole characters, so a multi-byte character is never split and the result may have more
// bytes than `count`. With a count of 4, "héllo" (6 bytes, 5 characters) becomes "héll", which is
// 5 bytes.
std::string firstCharacters(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;  // fewer bytes than characters allowed
  const auto characters = UnicodeText::characters(text);
  if (characters.size() <= count) return text;
  std::string cut;
  for (std::size_t index = 0; index < count; ++index) cut += characters[index];
  return cut;
}

// What the ping loop and the completion of its current ping share; the completion may run after
// the loop has ended, on the socket's thread.
struct PingState {
  std::mutex lock;
  // Number of the latest ping; a completion carrying another number is ignored.
  std::uint64_t current = 0;
  // Empty until the current ping completes, then whether its pong arrived.
  std::optional<bool> result;
  Semaphore wake;
};

}  // namespace

// The hand-over queue between the pump cues, which add streams and threads, and pumpLoop(), which
// takes streams out. It lives in a shared_ptr of its own so that a late cue can still lock it and
// read `stopping`.
struct DirectRelayBridgeConnection::Pumps {
  std::mutex lock;  // guards everything below
  std::condition_variable wake;
  std::deque<std::shared_ptr<DirectRelayOriginStream>> streams;
  // Threads counted as waiting in pumpLoop(). A thread that was notified but has not yet run is
  // still included, which is why cues compare this with the queue's length rather than with zero.
  std::size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;  // joined by stopPumps(); none are started once it stops
};

// The configuration is kept by reference too, so it must stay alive while run() reads its timeouts
// and origin address.
DirectRelayBridgeConnection::DirectRelayBridgeConnection(WebSocketTask& socket,
                                                         const DirectRelayWebSocketBridgeConfiguration& configuration,
                                                         DirectRelayOriginSession& originSession,
                                                         std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory,
                                                         const Clock& clock, Callbacks callbacks)
    : socket_(socket),
      configuration_(configuration),
      originSession_(originSession),
      spoolDirectory_(std::move(spoolDirectory)),
      clock_(clock),
      callbacks_(std::move(callbacks)),
      pumps_(std::make_shared<Pumps>()) {}

// After run() both calls find nothing left to do. They matter when run() was never called, since a
// std::thread destroyed while joinable ends the process.
DirectRelayBridgeConnection::~DirectRelayBridgeConnection() {
  cancelAllStreams();
  stopPumps();
}

void DirectRelayBridgeConnection::run() {
  // Pings start before the first message is received, so a relay that sends nothing is still
  // noticed.
  std::jthread pinger([this](std::stop_token stop) { pingLoop(std::move(stop)); });
  std::exception_ptr failure;
  try {
    for (;;) {
      WebSocketMessage message;
      try {
        message = socket_.receive();
      } catch (...) {
        // The socket's bare error is replaced by a handshake status or close code where it has
        // one.
        failure = closeError(std::current_exception());
        break;
      }
      // Any message proves that the handshake succeeded, even one that is refused just below.
      markOpened();
      if (message.kind == WebSocketMessage::Kind::text) {
        socket_.cancel(closeUnsupportedData);
        failure = std::make_exception_ptr(DirectRelayWebSocketBridgeError::closed(closeUnsupportedData));
        break;
      }
      DirectRelayFrame frame;
      try {
        frame = DirectRelayFrame::decode(message.data);
      } catch (const DirectRelayFrameError&) {
        socket_.cancel(closeProtocolError);
        failure = std::current_exception();
        break;
      }
      // Whatever handle() lets escape, such as a failed send, reaches the outer catch and ends the
      // connection. Errors that concern a single stream are mostly turned into error frames inside
      // the handlers.
      handle(frame);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The order matters: the ping loop goes first, so it can no longer report an opening or cancel
  // the socket. Then the streams are cancelled, which lets busy pumps finish, and only then are
  // the pumps joined.
  pinger.request_stop();
  pinger.join();
  cancelAllStreams();
  stopPumps();
  std::rethrow_exception(failure);
}

void DirectRelayBridgeConnection::send(const DirectRelayFrame& frame) {
  socket_.send(WebSocketMessage{WebSocketMessage::Kind::binary, frame.encoded()});
}

// The buffers are moved into the messages and back again, so no payload is copied and the caller
// can fill the same buffers for its next batch.
void DirectRelayBridgeConnection::sendAll(std::vector<Bytes>& encodedFrames) {
  std::vector<WebSocketMessage> messages;
  messages.reserve(encodedFrames.size());
  for (auto& frame : encodedFrames) messages.push_back(WebSocketMessage{WebSocketMessage::Kind::binary, std::move(frame)});
  socket_.sendAll(messages);  // on failure the stream ends, and its buffers with it
  for (std::size_t index = 0; index < messages.size(); ++index) encodedFrames[index] = std::move(messages[index].data);
}

std::size_t DirectRelayBridgeConnection::openStreamCount() const {
  std::lock_guard lock(lock_);
  return streams_.size();
}

std::shared_ptr<DirectRelayOriginStream> DirectRelayBridgeConnection::stream(std::uint32_t id) const { return find(id); }

std::shared_ptr<DirectRelayOriginStream> DirectRelayBridgeConnection::find(std::uint32_t id) const {
  std::lock_guard lock(lock_);
  const auto entry = streams_.find(id);
  return entry == streams_.end() ? nullptr : entry->second;
}

// Finds and removes under one lock, so of several threads ending the same stream only one receives
// it. The caller cancels it after the lock is released.
std::shared_ptr<DirectRelayOriginStream> DirectRelayBridgeConnection::take(std::uint32_t id) {
  std::lock_guard lock(lock_);
  const auto entry = streams_.find(id);
  if (entry == streams_.end()) return nullptr;
  auto stream = std::move(entry->second);
  streams_.erase(entry);
  return stream;
}

void DirectRelayBridgeConnection::cancelAllStreams() {
  std::map<std::uint32_t, std::shared_ptr<DirectRelayOriginStream>> streams;
  {
    std::lock_guard lock(lock_);
    // The table is emptied under the lock and the streams are cancelled outside it. A cancelled
    // stream may call its pump cue, which takes the pumps' lock and then lock_; cancelling while
    // lock_ is held would deadlock there.
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) stream->cancel();
}

// Called from the receive loop and from the ping loop; the flag lets the first one through. The
// callback runs outside the lock, so it may ask for openStreamCount().
void DirectRelayBridgeConnection::markOpened() {
  {
    std::lock_guard lock(lock_);
    if (opened_) return;
    opened_ = true;
  }
  if (callbacks_.onOpen) callbacks_.onOpen();
}

// The most telling cause wins. A handshake status of 403 gives handshakeRejected(403); a status of
// 101 with close code 1001 gives closed(1001); a status of 101 with code 0 leaves the socket's own
// error.
std::exception_ptr DirectRelayBridgeConnection::closeError(std::exception_ptr failure) const {
  if (const auto status = socket_.handshakeStatus(); status && *status != 101) {
    return std::make_exception_ptr(DirectRelayWebSocketBridgeError::handshakeRejected(*status));
  }
  if (const auto code = socket_.closeCode(); code != 0) {
    return std::make_exception_ptr(DirectRelayWebSocketBridgeError::closed(code));
  }
  return failure;
}

// Each round sends one ping, waits up to pongTimeout for its completion, then pauses for
// pingInterval. One semaphore serves both waits, so being woken proves nothing by itself and each
// wait checks its condition again.
void DirectRelayBridgeConnection::pingLoop(std::stop_token stop) {
  const auto state = std::make_shared<PingState>();
  // Cuts either wait short when run() asks for the stop, so the join does not have to sit out a
  // whole interval.
  std::stop_callback wakeOnStop(stop, [state] { state->wake.signal(); });
  while (!stop.stop_requested()) {
    std::uint64_t number = 0;
    {
      std::lock_guard lock(state->lock);
      number = ++state->current;
      state->result.reset();
    }
    socket_.sendPing([state, number](bool pongArrived) {
      {
        std::lock_guard lock(state->lock);
        // Only the first completion of the ping still being waited for counts.
        if (state->current == number && !state->result) state->result = pongArrived;
      }
      state->wake.signal();
    });
    const auto deadline = clock_.monotonicNow() + configuration_.pongTimeout;
    std::optional<bool> result;
    for (;;) {
      {
        std::lock_guard lock(state->lock);
        result = state->result;
      }
      if (result || stop.stop_requested()) break;
      // A wake-up without a result may be a signal left from an earlier ping, so the loop goes
      // round again with the same deadline.
      if (!clock_.waitUntil(state->wake, deadline)) {
        std::lock_guard lock(state->lock);
        result = state->result;  // a pong that came with the deadline still counts
        break;
      }
    }
    // True both for an empty result, when the deadline passed, and for a completion that reported
    // no pong. During a stop the socket is left alone, because run() already has its error.
    if (result != true) {
      if (!stop.stop_requested()) socket_.cancel(closeGoingAway, "ping timeout");
      return;
    }
    markOpened();
    const auto next = clock_.monotonicNow() + configuration_.pingInterval;
    // Late signals of a finished ping do not cut the pause short; only the stop does.
    while (!stop.stop_requested() && clock_.waitUntil(state->wake, next)) {
    }
  }
}

// Frames come here from decode(), which has checked stream numbers and payload sizes. Frames for a
// stream that is no longer in the table are dropped without an answer, since the relay may have
// sent them before it learned that the stream ended.
void DirectRelayBridgeConnection::handle(const DirectRelayFrame& frame) {
  switch (frame.type) {
    case Type::requestHead: return openStream(frame);
    case Type::requestBody: return acceptBody(frame);
    case Type::requestEnd: return acceptEnd(frame);
    case Type::responseHead:
    case Type::responseBody:
    case Type::responseEnd:
      // Answers travel only towards the relay, so a response frame from it breaks the protocol and
      // costs that stream its life, but not the connection. A failure to send the error is
      // swallowed.
      if (auto stream = take(frame.streamID)) {
        stream->cancel();
        try {
          sendError(frame.streamID, "protocol_unexpected_frame", std::nullopt);
        } catch (...) {
        }
      }
      return;
    case Type::error:
      // Stream 0 stands for the connection itself, so there is no stream to cancel.
      if (frame.streamID == 0) return;
      if (auto stream = take(frame.streamID)) stream->cancel();
      return;
    // The pong repeats the ping's stream, sequence number and payload, so the sender can match the
    // two.
    case Type::ping: return send(DirectRelayFrame{Type::pong, frame.streamID, frame.seq, frame.payload});
    case Type::pong: return;
    case Type::window:
      if (auto stream = find(frame.streamID)) stream->addCredit(frame.windowIncrement().value_or(0));
      return;
  }
}

// Runs only on run()'s thread, the one place that adds to streams_. Other threads merely remove
// entries, so an identifier found free here is still free at the insertion below.
void DirectRelayBridgeConnection::openStream(const DirectRelayFrame& frame) {
  // A head must be frame 0 of an unused identifier. A second head for an open stream is refused,
  // and the stream already running is left as it is.
  if (frame.seq != 0 || find(frame.streamID)) {
    send(DirectRelayFrame{Type::error, frame.streamID, 0, DirectRelayErrorPayload{"protocol_sequence", std::nullopt}.encoded()});
    return;
  }
  // Each stream may hold megabytes of memory and spool: a relay may not open them without bound.
  if (const auto refusal = spoolDirectory_->refusalForNewStream(openStreamCount())) {
    sendError(frame.streamID, "failed", refusal->message());
    return;
  }
  std::shared_ptr<DirectRelayOriginStream> stream;
  try {
    DirectRelayRequestHead head = DirectRelayRequestHead::decode(frame.payload);
    URLRequest request = DirectRelayWebSocketBridge::makeOriginRequest(head, configuration_.localOriginBaseURL);
    stream = std::make_shared<DirectRelayOriginStream>(frame.streamID, std::move(head), std::move(request),
                                                       spoolDirectory_, clock_);
  } catch (const std::exception& error) {
    // A head that does not decode or yields no acceptable origin request is answered for this
    // stream alone; nothing has entered the table yet.
    sendError(frame.streamID, "invalid_request", std::string(error.what()));
    return;
  }
  // Lets a stream queue a complete short answer without a pump. The buffers are handed over for
  // good here, whereas sendAll() returns them.
  stream->queueWholeShortAnswersThrough([this](std::vector<Bytes> encodedFrames) {
    std::vector<WebSocketMessage> messages;
    messages.reserve(encodedFrames.size());
    for (auto& encoded : encodedFrames) messages.push_back(WebSocketMessage{WebSocketMessage::Kind::binary, std::move(encoded)});
    socket_.queueAll(std::move(messages));
  });
  std::lock_guard lock(lock_);
  streams_[frame.streamID] = std::move(stream);
}

void DirectRelayBridgeConnection::acceptBody(const DirectRelayFrame& frame) {
  const auto stream = find(frame.streamID);
  if (!stream) return;
  // Sequence numbers must follow without gap or repeat, and nothing may follow the end frame. A
  // violation ends the stream, as the body in the spool could no longer be trusted to be whole.
  if (stream->requestComplete() || stream->expectedRequestSeq() != frame.seq) {
    return failRequest(frame.streamID, DirectRelayOriginBridgeError::invalidResponse().message());
  }
  stream->advanceExpectedRequestSeq();
  try {
    stream->spool().append(frame.payload);
  } catch (const std::exception& error) {
    return failRequest(frame.streamID, error.what());
  }
  // Credit is given back only once the bytes are in the spool, so a relay cannot run ahead of what
  // was stored. A body of 65536 bytes is answered by a window of 65536. The increment is never
  // zero, because decode() refuses an empty body.
  send(DirectRelayFrame::window(frame.streamID, static_cast<std::uint32_t>(frame.payload.size())));
}

void DirectRelayBridgeConnection::acceptEnd(const DirectRelayFrame& frame) {
  const auto stream = find(frame.streamID);
  if (!stream) return;
  if (stream->requestComplete() || stream->expectedRequestSeq() != frame.seq) {
    return failRequest(frame.streamID, DirectRelayOriginBridgeError::invalidResponse().message());
  }
  stream->advanceExpectedRequestSeq();
  // Marked before the origin starts, so a later body or end frame fails the check above instead of
  // starting the request twice.
  stream->markRequestComplete();
  startOriginRequest(stream);
}

// Takes the stream out before reporting, so later frames for it are ignored. It lets no send
// failure out, and callers can use it as their last step.
void DirectRelayBridgeConnection::failRequest(std::uint32_t id, const std::string& message) {
  if (auto stream = take(id)) stream->cancel();
  try {
    sendError(id, "invalid_request", message);
  } catch (...) {
  }
}

// A start that throws fails only this stream; the connection goes on serving the others.
void DirectRelayBridgeConnection::startOriginRequest(const std::shared_ptr<DirectRelayOriginStream>& stream) {
  try {
    stream->startOrigin(originSession_, pumpCue(stream));
  } catch (const std::exception& error) {
    return failRequest(stream->id(), error.what());
  }
}

DirectRelayOriginStream::PumpCue DirectRelayBridgeConnection::pumpCue(
    const std::shared_ptr<DirectRelayOriginStream>& stream) {
  // The weak pointer keeps a cue from prolonging its stream's life. `this` is used only under the
  // pumps' lock with `stopping` still false, which stopPumps() changes under the same lock before
  // the connection can go away.
  return [this, pumps = pumps_, weakStream = std::weak_ptr<DirectRelayOriginStream>(stream)](bool pumpNeeded) {
    const auto cued = weakStream.lock();
    if (!cued) return;
    std::lock_guard lock(pumps->lock);
    // Once the pumps stop, the connection may be gone; every stream was cancelled before that, and
    // a cancelled stream's cue came then.
    if (pumps->stopping) return;
    if (!pumpNeeded) {
      // The onStreamFinished callback therefore runs with the pumps' lock held on this path.
      streamEnded(cued);  // under the pumps' lock, which holds a stop of the connection back
      return;
    }
    pumps->streams.push_back(cued);
    // Starts a thread only when the queue outnumbers the waiting threads. With one waiting, a
    // first stream (1 > 1 is false) goes to it; a second one queued before it wakes (2 > 1) gets a
    // new thread.
    if (pumps->streams.size() > pumps->idle) pumps->threads.emplace_back([this] { pumpLoop(); });
    pumps->wake.notify_one();
  };
}

void DirectRelayBridgeConnection::pumpLoop() {
  for (;;) {
    std::shared_ptr<DirectRelayOriginStream> stream;
    {
      std::unique_lock lock(pumps_->lock);
      ++pumps_->idle;
      pumps_->wake.wait(lock, [this] { return !pumps_->streams.empty() || pumps_->stopping; });
      // Lowered under the same lock that takes the stream out, so a cue never counts a busy thread
      // as free.
      --pumps_->idle;
      // Streams handed over before the stop are pumped still: cancelled, they end at once.
      if (pumps_->streams.empty()) return;
      stream = std::move(pumps_->streams.front());
      pumps_->streams.pop_front();
    }
    pump(stream);
  }
}

void DirectRelayBridgeConnection::pump(const std::shared_ptr<DirectRelayOriginStream>& stream) {
  // Blocks this thread until the stream has no more batches to send.
  stream->pumpBatches([this](std::vector<Bytes>& encodedFrames) { sendAll(encodedFrames); });
  streamEnded(stream);
}

// Reports the stream even if take() or cancelAllStreams() had already removed it from the table.
void DirectRelayBridgeConnection::streamEnded(const std::shared_ptr<DirectRelayOriginStream>& stream) {
  {
    std::lock_guard lock(lock_);
    // Only this stream: a new one under the same identifier may have replaced it meanwhile.
    const auto entry = streams_.find(stream->id());
    if (entry != streams_.end() && entry->second == stream) streams_.erase(entry);
  }
  if (callbacks_.onStreamFinished) callbacks_.onStreamFinished(stream->id());
}

// Expects the streams to have been cancelled, or a join could wait for an answer still being
// pumped. A second call finds no threads and does nothing.
void DirectRelayBridgeConnection::stopPumps() {
  {
    std::lock_guard lock(pumps_->lock);
    pumps_->stopping = true;
  }
  pumps_->wake.notify_all();
  // No thread is added once the pumps stop.
  for (auto& thread : pumps_->threads) thread.join();
  pumps_->threads.clear();
}

// Error frames carry sequence number 0. The message is shortened here, so callers may pass
// exception texts of any length.
void DirectRelayBridgeConnection::sendError(std::uint32_t id, const std::string& code,
                                            const std::optional<std::string>& message) {
  std::optional<std::string> cut;
  if (message) cut = firstCharacters(*message, maxErrorMessageCharacters);
  send(DirectRelayFrame{Type::error, id, 0, DirectRelayErrorPayload{code, cut}.encoded()});
}

}  // namespace kestrova
