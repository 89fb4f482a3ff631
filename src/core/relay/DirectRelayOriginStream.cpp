/*
 * Carries one origin answer from the session's worker thread to the relay. Origin callbacks store
 * the response, bytes and outcome under the lock and wake the pump; the pump asks nextActionLocked
 * what may go, numbers and encodes the frames, and sends them with the lock released. A short
 * answer that is complete in time skips the pump and is queued straight from the completion
 * callback. Credit limits the body bytes taken from the response spool, and the amount waiting
 * there pauses or resumes the origin. Cancellation and failures are recorded as state first, so
 * whichever thread looks next sees them.
 */
#include "core/relay/DirectRelayOriginStream.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "platform/encoding/AsciiText.h"

namespace kestrova {

namespace {

bool isRelayedResponseHeader(const std::string& lowerName) {
  static constexpr std::array<std::string_view, 6> forwarded{"content-type",  "accept-ranges", "content-range",
                                                              "etag",          "last-modified", "cache-control"};
  if (std::find(forwarded.begin(), forwarded.end(), lowerName) != forwarded.end()) return true;
  return lowerName.starts_with("x-kestrova-") && !lowerName.starts_with("x-kestrova-relay-");
}

std::int64_t startingCredit(const DirectRelayRequestHead& head) {
  // A window of 0 is kept as it is: the head can still go out, but body bytes wait for addCredit.
  if (!head.window) return DirectRelayFrame::initialWindowBytes;
  return std::clamp<std::int64_t>(*head.window, 0, DirectRelayOriginStream::maxCredit);
}

URLRequest::Body requestBody(DirectRelayRequestSpool::Body body) {
  if (auto* bytes = std::get_if<Bytes>(&body)) return std::move(*bytes);
  if (auto* file = std::get_if<std::filesystem::path>(&body)) return std::move(*file);
  return URLRequest::NoBody{};
}

}  // namespace

// spool_ is declared before responseSpool_, so the directory is copied first and moved second;
// credit_ reads head_ because the parameter has been moved from by then.
DirectRelayOriginStream::DirectRelayOriginStream(std::uint32_t id, DirectRelayRequestHead head, URLRequest request,
                                                 std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory,
                                                 const Clock& clock)
    : id_(id),
      head_(std::move(head)),
      request_(std::move(request)),
      clock_(clock),
      spool_(spoolDirectory),
      responseSpool_(std::move(spoolDirectory)),
      credit_(startingCredit(head_)) {}

std::uint32_t DirectRelayOriginStream::expectedRequestSeq() const {
  std::lock_guard lock(lock_);
  return expectedRequestSeq_;
}

void DirectRelayOriginStream::advanceExpectedRequestSeq() {
  std::lock_guard lock(lock_);
  ++expectedRequestSeq_;
}

bool DirectRelayOriginStream::requestComplete() const {
  std::lock_guard lock(lock_);
  return requestComplete_;
}

void DirectRelayOriginStream::markRequestComplete() {
  std::lock_guard lock(lock_);
  requestComplete_ = true;
}

void DirectRelayOriginStream::addCredit(std::uint32_t increment) {
  {
    std::lock_guard lock(lock_);
    // The sum is made in 64 bits, so a 32-bit increment cannot overflow before the cap applies.
    credit_ = std::min(credit_ + std::int64_t{increment}, maxCredit);
  }
  wake();
}

std::int64_t DirectRelayOriginStream::credit() const {
  std::lock_guard lock(lock_);
  return credit_;
}

void DirectRelayOriginStream::startOrigin(DirectRelayOriginSession& session, PumpCue cue) {
  URLRequest request = request_;
  // finish() can throw, so it runs before a task exists or anything is registered.
  request.body = requestBody(spool_.finish());
  const std::uint64_t taskID = session.session().makeTask(std::move(request));
  session.delegate().add(taskID, shared_from_this());
  {
    std::lock_guard lock(lock_);
    session_ = &session;
    task_ = taskID;
    pumpCueGiven_ = static_cast<bool>(cue);
    pumpCue_ = std::move(cue);
  }
  // Last, because callbacks can start at once: they need the table entry to find the stream, and
  // task_ to cancel or resume it.
  session.session().resume(taskID);
}

void DirectRelayOriginStream::wake() {
  // Only the caller that turns the flag from false to true signals, so a burst of wake-ups leaves
  // at most one signal.
  if (!wakePending_.exchange(true)) wakeSignal_.signal();
  cuePump(true);
}

void DirectRelayOriginStream::cuePump(bool pumpNeeded) {
  if (!pumpCueGiven_.load() || pumpCued_.load()) return;
  PumpCue cue;
  {
    std::lock_guard lock(lock_);
    // The exchange under the lock picks one winner when several threads wake the stream; the cue
    // is then called unlocked, since it may start a pump that takes this lock.
    if (!pumpCue_ || pumpCued_.exchange(true)) return;
    cue = std::move(pumpCue_);
    pumpCue_ = nullptr;
  }
  cue(pumpNeeded);
}

void DirectRelayOriginStream::wakeForOrigin() {
  if (originWakesHeld_) {
    originWakeHeldBack_ = true;
  } else {
    wake();
  }
}

bool DirectRelayOriginStream::holdOriginWakes() {
  if (originWakesHeld_) return false;
  originWakesHeld_ = true;
  return true;
}

void DirectRelayOriginStream::releaseOriginWakes() {
  originWakesHeld_ = false;
  // Gives one wake-up if any callback asked during the hold, and none otherwise.
  if (std::exchange(originWakeHeldBack_, false)) wake();
}

std::pair<DirectRelayOriginSession*, std::optional<std::uint64_t>> DirectRelayOriginStream::sessionAndTask() {
  std::lock_guard lock(lock_);
  return {session_, task_};
}

void DirectRelayOriginStream::cancelTask() {
  const auto [session, task] = sessionAndTask();
  if (session != nullptr && task) session->session().cancel(*task);
}

void DirectRelayOriginStream::resumeOrigin() {
  const auto [session, task] = sessionAndTask();
  if (session != nullptr && task) session->session().resumeReceiving(*task);
}

void DirectRelayOriginStream::cancel() {
  {
    std::lock_guard lock(lock_);
    // Flag and clearing go together under the lock, so bytes arriving later are dropped instead of
    // refilling the spool.
    cancelled_ = true;
    responseSpool_.clear();
  }
  cancelTask();
  spool_.cleanup();
  wake();
}

void DirectRelayOriginStream::originDidReceive(const URLResponse& response) {
  {
    std::lock_guard lock(lock_);
    response_ = response;
  }
  wakeForOrigin();
}

void DirectRelayOriginStream::originDidReceive(ByteView data) {
  bool failed = false;
  {
    std::lock_guard lock(lock_);
    if (!cancelled_ && !finished_) {
      try {
        responseSpool_.append(data);
        peakResponseMemoryBytes_ = std::max(peakResponseMemoryBytes_, responseSpool_.memoryBytes());
      } catch (const std::exception& error) {
        // With finished_ set here, the completion that follows the cancelled task cannot replace
        // this failure with its own.
        finished_ = true;
        completionError_ = failureOf(error);
        failed = true;
      }
    }
  }
  if (failed) cancelTask();
  wakeForOrigin();
}

bool DirectRelayOriginStream::originReadyForData() {
  {
    std::lock_guard lock(lock_);
    // Bytes that would be dropped anyway need no pause.
    if (cancelled_ || finished_ || originMaySpill_ || responseSpool_.waitingBytes() < originPauseBytes) return true;
    // The deadline is set on the first refusal alone; asking again while paused does not push it
    // back.
    if (!originPaused_) originPauseDeadline_ = clock_.monotonicNow() + maxOriginPause;
    originPaused_ = true;
  }
  wakeForOrigin();  // the pump's wait now has the pause's deadline
  return false;
}

void DirectRelayOriginStream::originDidComplete(const std::optional<URLError>& error) {
  bool queuedWhole = false;
  {
    std::lock_guard lock(lock_);
    if (!finished_) {
      finished_ = true;
      if (error) completionError_ = failureOf(*error);
    }
    // Tried in the same locked section that sets finished_, so the pump cannot begin this answer
    // in between.
    queueWholeShortAnswerLocked();
    queuedWhole = answerQueued_;
  }
  spool_.cleanup();
  // A stream whose pump was cued already has it end the stream; otherwise none is needed.
  if (queuedWhole) cuePump(false);
  // Comes after cuePump(false), as a plain wake would tell the cue that a pump is needed. A pump
  // already running wakes, sees answerQueued_ and stops.
  wakeForOrigin();
}

void DirectRelayOriginStream::queueWholeShortAnswersThrough(FrameBatchQueuer queue) {
  std::lock_guard lock(lock_);
  queueWholeShortAnswer_ = std::move(queue);
}

void DirectRelayOriginStream::queueWholeShortAnswerLocked() {
  if (!queueWholeShortAnswer_ || cancelled_ || headSent_ || !response_ || completionError_) return;
  const std::int64_t waiting = responseSpool_.waitingBytes();
  // 262,144 bytes or more, more than the credit, or anything in a file is left to the pump.
  if (waiting >= holdBackBelowBytes || waiting > credit_ || responseSpool_.hasFile()) return;
  std::vector<Bytes> batch;
  // Counts on a copy, so giving up below leaves the stream's state untouched. A 1,000-byte body
  // gives head 0, body 1, end 2 and leaves responseSeq_ at 3; an empty one gives head 0 and end 1.
  std::uint32_t seq = responseSeq_;
  try {
    // The head first: a head too large to encode is left to the pump, which ends the stream.
    batch.push_back(DirectRelayFrame{DirectRelayFrameType::responseHead, id_, seq++, responseHead(*response_).encoded()}.encoded());
  } catch (const std::exception&) {
    return;
  }
  if (waiting > 0) {
    batch.push_back(DirectRelayFrame::encodedInPlace(DirectRelayFrameType::responseBody, id_, seq++,
                                                     responseSpool_.takeFramed(static_cast<std::size_t>(waiting))));
  }
  batch.push_back(DirectRelayFrame{DirectRelayFrameType::responseEnd, id_, seq++, {}}.encoded());
  headSent_ = true;
  credit_ -= waiting;
  responseSeq_ = seq;
  answerQueued_ = true;
  queueWholeShortAnswer_(std::move(batch));
}

DirectRelayOriginStream::Action DirectRelayOriginStream::nextActionLocked(bool& cancelTaskAfter) {
  if (cancelled_ || answerQueued_) return Stop{};
  if (!headSent_) {
    if (response_) {
      headSent_ = true;
      return SendHead{responseHead(*response_)};
    }
    if (!finished_) return Idle{};
    // Finished without a response: a completion that brought no error either is reported as
    // "failed".
    return SendError{completionError_.value_or(Failure{"failed", std::nullopt})};
  }
  // A failure after the head goes ahead of bytes still waiting, which are then not sent.
  if (finished_ && completionError_) return SendError{*completionError_};
  const std::int64_t buffered = responseSpool_.waitingBytes();
  if (buffered <= 0) return finished_ ? Action(SendEnd{}) : Action(Idle{});
  // Holds for a finished origin too: the end frame waits until credit has let the remaining bytes
  // out.
  if (credit_ < 1) return Idle{};
  // With 1,000 bytes waiting and 5,000 of credit the bytes are held for up to 15 ms; with a credit
  // of 1,000 they go at once, as waiting could not make the frame larger.
  if (buffered < holdBackBelowBytes && !finished_ && !flushNow_ && buffered < credit_) {
    if (!flushTimerPending_) {
      flushTimerPending_ = true;
      flushDeadline_ = clock_.monotonicNow() + flushDelay;
    }
    return Idle{};
  }
  flushNow_ = false;
  const auto most = static_cast<std::size_t>(
      std::min({credit_, buffered, static_cast<std::int64_t>(DirectRelayFrame::maxPayloadBytes)}));
  try {
    Bytes framed = responseSpool_.takeFramed(most);
    // Credit counts payload bytes; the header room in front is not charged.
    credit_ -= static_cast<std::int64_t>(framed.size() - DirectRelayFrame::headerBytes);
    return SendBody{std::move(framed)};
  } catch (const std::exception& error) {
    // A spool that cannot hand out its bytes ends the stream; the task is cancelled by the caller
    // once the lock is free.
    finished_ = true;
    completionError_ = Failure{"failed", error.what()};
    cancelTaskAfter = true;
    return SendError{*completionError_};
  }
}

void DirectRelayOriginStream::pump(const FrameSender& send) {
  pumpBatches([&send](std::vector<Bytes>& encodedFrames) {
    for (const auto& encoded : encodedFrames) send(DirectRelayFrame::decode(encoded));
  });
}

void DirectRelayOriginStream::pumpBatches(const FrameBatchSender& send) {
  // Makes the first wait return at once, so state that changed before the pump started is looked
  // at.
  wake();
  for (;;) {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    {
      std::lock_guard lock(lock_);
      if (flushTimerPending_) deadline = flushDeadline_;
      if (originPaused_) deadline = std::min(deadline, originPauseDeadline_);
    }
    bool pauseRanOut = false;
    if (clock_.waitUntil(wakeSignal_, deadline)) {
      // Cleared before the state is read; a change after this point signals again and is not lost.
      wakePending_ = false;
    } else {
      std::lock_guard lock(lock_);
      const auto now = clock_.monotonicNow();
      if (flushTimerPending_ && now >= flushDeadline_) {
        flushNow_ = true;
        flushTimerPending_ = false;
      }
      if (originPaused_ && now >= originPauseDeadline_) {
        originPaused_ = false;
        // From now on originReadyForData answers true whatever is waiting, until the spool has
        // drained to the resume mark.
        originMaySpill_ = pauseRanOut = true;
      }
    }
    if (pauseRanOut) resumeOrigin();

    bool done = false;
    for (bool idle = false; !idle && !done;) {
      // Whatever may go now leaves together, up to a frame's worth of hold-back: a short answer's
      // head, body and end cost one hand-over to the socket, a bulk body frame goes on its own.
      std::vector<Bytes> batch;
      std::size_t batchBodyBytes = 0;
      bool stopped = false;
      try {
        while (!done && batchBodyBytes < static_cast<std::size_t>(holdBackBelowBytes)) {
          Action action;
          std::uint32_t seq = 0;
          bool cancelTaskAfter = false;
          bool resumeOriginAfter = false;
          {
            std::lock_guard lock(lock_);
            action = nextActionLocked(cancelTaskAfter);
            if (std::holds_alternative<SendHead>(action) || std::holds_alternative<SendBody>(action) ||
                std::holds_alternative<SendEnd>(action)) {
              // Idle, stop and error use up no number, so the head, body and end frames stay
              // gapless.
              seq = responseSeq_++;
            }
            // Measured after the action has taken its bytes. At 2,097,152 or fewer the spill
            // permission ends too, so a later pause gets its full 10 s again.
            if (responseSpool_.waitingBytes() <= originResumeBytes) {
              originMaySpill_ = false;
              resumeOriginAfter = originPaused_ && !cancelled_;
              originPaused_ = false;
            }
          }
          if (cancelTaskAfter) cancelTask();
          if (resumeOriginAfter) resumeOrigin();
          if (std::holds_alternative<Idle>(action)) {
            // Leaves the gathering loop alone: frames already in the batch are still sent before
            // the pump waits.
            idle = true;
            break;
          }
          if (std::holds_alternative<Stop>(action)) {
            stopped = done = true;
            break;
          }
          done = std::holds_alternative<SendEnd>(action) || std::holds_alternative<SendError>(action);
          if (auto* body = std::get_if<SendBody>(&action)) {
            batchBodyBytes += body->framed.size() - DirectRelayFrame::headerBytes;
            batch.push_back(DirectRelayFrame::encodedInPlace(DirectRelayFrameType::responseBody, id_, seq, std::move(body->framed)));
            continue;
          }
          DirectRelayFrame frame{DirectRelayFrameType::responseEnd, id_, seq, {}};
          if (auto* head = std::get_if<SendHead>(&action)) {
            frame.type = DirectRelayFrameType::responseHead;
            frame.payload = head->head.encoded();
          } else if (auto* error = std::get_if<SendError>(&action)) {
            frame.type = DirectRelayFrameType::error;
            frame.seq = 0;
            frame.payload = DirectRelayErrorPayload{error->failure.code, error->failure.message}.encoded();
          }
          batch.push_back(frame.encoded());
        }
      } catch (...) {
        // Encoding can throw, for instance on a head that is too large; the frames gathered so far
        // are dropped with the stream.
        cancel();
        stopped = done = true;
      }
      // A cancelled stream sends nothing more, not even what it had gathered.
      if (stopped || batch.empty()) continue;
      try {
        send(batch);
      } catch (...) {
        cancel();
        done = true;
        continue;
      }
      std::lock_guard lock(lock_);
      // cancel() has emptied the spool, and handing buffers back would give it memory again.
      if (!cancelled_) {
        for (auto& sent : batch) responseSpool_.recycle(std::move(sent));
      }
    }
    if (done) break;
  }
  std::lock_guard lock(lock_);
  responseSpool_.clear();
}

DirectRelayResponseHead DirectRelayOriginStream::responseHead(const URLResponse& response) {
  DirectRelayResponseHead head;
  head.status = response.status;
  bool encoded = false;
  for (const auto& [name, value] : response.headers) {
    const std::string lowerName = AsciiText::lowercased(name);
    if (lowerName == "content-encoding" && !value.empty() && AsciiText::lowercased(value) != "identity") encoded = true;
    if (!isRelayedResponseHeader(lowerName)) continue;
    auto [entry, inserted] = head.headers.emplace(name, value);
    // Repeated headers are joined: "no-cache" and "no-store" become "no-cache, no-store".
    if (!inserted) entry->second += ", " + value;
  }
  if (!encoded) head.contentLength = response.expectedContentLength;
  return head;
}

std::string DirectRelayOriginStream::errorCode(const std::exception& error) {
  const auto* urlError = dynamic_cast<const URLError*>(&error);
  if (urlError == nullptr) return "failed";
  switch (urlError->code()) {
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::notConnectedToInternet: return "unreachable";
    case URLErrorCode::timedOut: return "timeout";
    case URLErrorCode::cancelled: return "cancelled";
    default: return "failed";
  }
}

DirectRelayOriginStream::Failure DirectRelayOriginStream::failureOf(const std::exception& error) {
  return Failure{errorCode(error), std::string(error.what())};
}

std::int64_t DirectRelayOriginStream::peakResponseMemoryBytes() const {
  std::lock_guard lock(lock_);
  return peakResponseMemoryBytes_;
}

}  // namespace kestrova
