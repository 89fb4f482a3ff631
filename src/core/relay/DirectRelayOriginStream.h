#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "core/relay/DirectRelayFrame.h"
#include "core/relay/DirectRelayRequestHead.h"
#include "core/relay/DirectRelayRequestSpool.h"
#include "core/relay/DirectRelayResponseHead.h"
#include "core/relay/DirectRelayResponseSpool.h"
#include "platform/net/URLSession.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

class DirectRelayOriginSession;

// One relayed HTTP request, from its accepted head until the last frame of its answer has gone out
// or it is cancelled. The connection feeds the request body into spool(), then startOrigin()
// replays the request on the agent's loopback origin, and pump() turns what the origin delivers
// into responseHead, responseBody, responseEnd or error frames, paced by the relay's credit. What
// the relay may not have yet waits in the response spool (memory up to 4,456,448 bytes, then a
// file); while 4 MiB wait, the origin is paused (its socket is not read, so TCP holds the agent's
// writer back) and resumed once the pump has taken the spool down to 2 MiB, so a slow relay costs
// memory, not a disk round trip of every byte. A pause that lasts 10 s lets the origin go on into
// the spool file instead, before the agent's listener gives up on a reader that takes nothing.
//
// Frames of a stream: responseHead seq 0, responseBody seq 1.., responseEnd with the next seq; or an
// error frame with seq 0 as the last frame. Less than 256 KiB waiting is held back up to 15 ms (on
// the injected clock) so that it leaves in fewer frames, unless the origin has finished or the
// credit is what limits the frame.
//
// Thread-safe: the session's worker (origin callbacks), the pump, and the connection (credit,
// cancel) meet under the stream's lock, which is never held while another object's lock is taken,
// a task is cancelled or a frame is sent (short answers are only queued under it, which never waits).
class DirectRelayOriginStream : public std::enable_shared_from_this<DirectRelayOriginStream> {
 public:
  static constexpr std::int64_t maxCredit = 2'147'483'647;
  static constexpr std::int64_t holdBackBelowBytes = 262'144;
  static constexpr std::chrono::milliseconds flushDelay{15};
  // The next origin piece (at most the session's 256 KiB buffer) still fits in the spool's memory.
  static constexpr std::int64_t originPauseBytes = DirectRelayResponseSpool::defaultMemoryLimit - 262'144;
  static constexpr std::int64_t originResumeBytes = originPauseBytes / 2;
  // Within the agent listener's 30 s send time-out.
  static constexpr std::chrono::seconds maxOriginPause{10};

  // Sends one frame; throws when it cannot.
  using FrameSender = std::function<void(const DirectRelayFrame&)>;
  // Sends the wire forms of frames in order (all of them, or throws when it cannot) and leaves the
  // buffers as they were, for the pump to fill with later bytes.
  using FrameBatchSender = std::function<void(std::vector<Bytes>& encodedFrames)>;

  // `request` is the origin request the connection built from `head` (its body is ignored: the
  // request spool supplies it). The starting credit is the head's window clamped to 0 ...
  // 2,147,483,647, or 4 MiB without one.
  DirectRelayOriginStream(std::uint32_t id, DirectRelayRequestHead head, URLRequest request,
                          std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory, const Clock& clock);

  std::uint32_t id() const { return id_; }
  const DirectRelayRequestHead& head() const { return head_; }
  DirectRelayRequestSpool& spool() { return spool_; }

  // The connection's bookkeeping of the request direction: the seq the next requestBody or
  // requestEnd must carry (from 1), and whether requestEnd was accepted.
  std::uint32_t expectedRequestSeq() const;
  void advanceExpectedRequestSeq();
  bool requestComplete() const;
  void markRequestComplete();

  // A window frame for the stream: more credit, the total capped at 2,147,483,647.
  void addCredit(std::uint32_t increment);
  // Response body bytes the relay will take now.
  std::int64_t credit() const;

  // Told once whether the stream needs a pump: true at its first wake-up after startOrigin (the
  // origin delivered something, credit came, it was cancelled), on the thread that woke it; false
  // instead when its whole answer was queued (see queueWholeShortAnswersThrough) before anything
  // woke it, on the origin's thread. A stream that needs none then ends without one.
  using PumpCue = std::function<void(bool pumpNeeded)>;

  // Makes the origin task with the request spool's body, registers the stream with the session's
  // delegate and resumes the task; `cue`, when given, is told whether a pump is needed (without
  // one the caller starts the pump itself). `session` must outlive the stream's pump and cancel()
  // calls. Throws what the request spool's finish() throws; nothing is started and `cue` is never
  // called then.
  void startOrigin(DirectRelayOriginSession& session, PumpCue cue = {});

  // Blocks until the stream has sent its last frame, was cancelled, or `send` failed (which cancels
  // it); then drops what the response spool holds. Never throws. Run once per started stream.
  void pump(const FrameSender& send);
  // As pump(), handing over at once every frame that may go now, encoded: the head, body and end
  // of a short answer travel as one batch; body frames of at least 256 KiB go one a batch, each
  // encoded where the response spool holds its bytes.
  void pumpBatches(const FrameBatchSender& send);

  // Hands encoded frames to the socket without waiting for them to go out.
  using FrameBatchQueuer = std::function<void(std::vector<Bytes> encodedFrames)>;
  // From now on an answer that is whole when the origin completes, that the pump has not begun and
  // that is shorter than 256 KiB and within the credit leaves at once, from the origin's thread,
  // through `queue` (called under the stream's lock; it must not block): a short answer then waits
  // for no wake-up of the pump, which sends nothing more for the stream and returns, or is never
  // started when a PumpCue was given.
  void queueWholeShortAnswersThrough(FrameBatchQueuer queue);

  // Any number of times, from any thread: no frame is sent after it, the origin task is cancelled,
  // the response memory is dropped and both spool files are deleted.
  void cancel();

  // Origin callbacks (the delegate calls them on the session's worker thread).
  void originDidReceive(const URLResponse& response);
  void originDidReceive(ByteView data);
  void originDidComplete(const std::optional<URLError>& error);
  // Whether the origin may deliver its next piece now; false pauses the origin task, which the
  // pump resumes once the spool has drained.
  bool originReadyForData();
  // The origin callbacks made from holdOriginWakes() to releaseOriginWakes() wake the pump once,
  // at the release, rather than each at once. holdOriginWakes() is false when they are held already.
  bool holdOriginWakes();
  void releaseOriginWakes();

  // The relayed head of an origin answer: status; the headers content-type, accept-ranges,
  // content-range, etag, last-modified, cache-control and x-kestrova-* (never x-kestrova-relay-*)
  // under the origin's spelling; the Content-Length unless a Content-Encoding other than
  // "identity" makes the body's length differ from it.
  static DirectRelayResponseHead responseHead(const URLResponse& response);
  // The error frame code of a failure: "unreachable", "timeout", "cancelled" or "failed".
  static std::string errorCode(const std::exception& error);

  // The most response bytes held in memory at once so far (for measurements).
  std::int64_t peakResponseMemoryBytes() const;

 private:
  struct Failure {
    std::string code;
    std::optional<std::string> message;
  };
  struct SendHead {
    DirectRelayResponseHead head;
  };
  struct SendBody {
    Bytes framed;  // header room, then the payload
  };
  struct SendError {
    Failure failure;
  };
  struct Idle {};
  struct SendEnd {};
  struct Stop {};
  using Action = std::variant<Idle, SendHead, SendBody, SendEnd, SendError, Stop>;

  static Failure failureOf(const std::exception& error);
  void queueWholeShortAnswerLocked();
  // Chooses what the pump does next; `taskToCancel` is set when a spool failure ends the origin.
  Action nextActionLocked(bool& cancelTask);
  void wake();
  void wakeForOrigin();
  // Tells the cue, the first time only.
  void cuePump(bool pumpNeeded);
  // The origin session and its task as last set, read under the lock and used outside it.
  std::pair<DirectRelayOriginSession*, std::optional<std::uint64_t>> sessionAndTask();
  void cancelTask();
  void resumeOrigin();
  std::chrono::steady_clock::time_point waitDeadline() const;

  const std::uint32_t id_;
  const DirectRelayRequestHead head_;
  const URLRequest request_;
  const Clock& clock_;
  DirectRelayRequestSpool spool_;  // has its own lock

  Semaphore wakeSignal_;
  std::atomic<bool> wakePending_{false};  // at most one signal waits, however many were given
  std::atomic<bool> pumpCueGiven_{false};  // startOrigin was given a cue
  std::atomic<bool> pumpCued_{false};      // the cue was told already
  bool originWakesHeld_ = false;           // the origin's thread only
  bool originWakeHeldBack_ = false;

  mutable std::mutex lock_;  // guards everything below, the response spool included
  std::uint32_t expectedRequestSeq_ = 1;
  bool requestComplete_ = false;
  DirectRelayOriginSession* session_ = nullptr;
  std::optional<std::uint64_t> task_;
  std::optional<URLResponse> response_;
  DirectRelayResponseSpool responseSpool_;
  std::int64_t credit_;
  bool headSent_ = false;
  bool finished_ = false;
  std::optional<Failure> completionError_;
  bool cancelled_ = false;
  bool flushNow_ = false;
  bool originPaused_ = false;
  std::chrono::steady_clock::time_point originPauseDeadline_{};
  bool originMaySpill_ = false;  // the pause ran out: the origin fills the spool file until it drains
  bool flushTimerPending_ = false;
  std::chrono::steady_clock::time_point flushDeadline_{};
  std::uint32_t responseSeq_ = 0;
  FrameBatchQueuer queueWholeShortAnswer_;
  PumpCue pumpCue_;  // set by startOrigin, moved out when told
  bool answerQueued_ = false;  // the whole answer left through queueWholeShortAnswer_
  std::int64_t peakResponseMemoryBytes_ = 0;
};

}  // namespace kestrova
