/*
 * Plays the origin to a DirectRelayOriginStream by calling its callbacks on the test's thread,
 * while pump() runs on a second thread and its frames are collected in a list under a mutex.
 * Because the two threads race, the tests poll with waitForFrames() or pumpReturned before they
 * read results, and call settle() before they claim that nothing more was sent. The flush delay
 * runs on a fake clock, so it passes only through clock.advance(). The last two tests need no
 * pump, since they check static conversions of response heads and errors.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelayOriginStream.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_origin_stream_test {

using testing::eventually;
using testing::TemporaryFolder;
using Type = DirectRelayFrameType;
using Stream = DirectRelayOriginStream;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// A frame with its payload reduced to a length, so that whole sequences compare with == and a
// mismatch prints in a short line instead of megabytes of body.
struct FrameSummary {
  Type type;
  std::uint32_t seq;
  std::size_t payloadBytes;
  friend bool operator==(const FrameSummary&, const FrameSummary&) = default;
};

// gtest finds this through the type's namespace and prints it when a comparison fails; the type
// shows as its number.
std::ostream& operator<<(std::ostream& out, const FrameSummary& frame) {
  return out << "{type " << static_cast<int>(frame.type) << ", seq " << frame.seq << ", " << frame.payloadBytes << " bytes}";
}

// One stream whose origin callbacks the test gives by hand, pumped on a thread of its own into a
// frame list, on a clock that moves only when the test says.
class PumpedStream {
 public:
  // Without a window the request head carries none, which is a different case from a window of 0.
  // The stream is made in the body, after directory_, which it shares.
  explicit PumpedStream(std::optional<std::int64_t> window = std::nullopt, DirectRelaySpoolLimits limits = {})
      : directory_(std::make_shared<DirectRelaySpoolDirectory>(state_.path(), limits)) {
    DirectRelayRequestHead head{1, "GET", "/kestrova/v2/status", "", {}, std::nullopt, window};
    stream = std::make_shared<Stream>(7, head, URLRequest{}, directory_, clock);
  }
  // The cancel must come first: a pump waiting for data, credit or the clock would otherwise keep
  // join() from returning. The join is needed because destroying a joinable std::thread ends the
  // process, and because the pump's callback uses lock_ and frames_. A test that did not call
  // start() has nothing to join.
  ~PumpedStream() {
    stream->cancel();
    if (pump_.joinable()) pump_.join();
  }

  // Call this at most once per object, since assigning over a running std::thread ends the
  // process. With failSending the callback throws before it records anything, so the list stays
  // empty.
  void start(bool failSending = false) {
    pump_ = std::thread([this, failSending] {
      stream->pump([this, failSending](const DirectRelayFrame& frame) {
        if (failSending) throw std::runtime_error("socket gone");
        std::lock_guard lock(lock_);
        frames_.push_back(frame);
      });
      // Reached only when pump() returns normally. An exception leaving pump() would end the
      // process here, so pump() has to deal with a throwing callback itself.
      pumpReturned = true;
    });
  }

  // Returns a copy, so a caller can walk the list while the pump goes on appending.
  std::vector<DirectRelayFrame> frames() const {
    std::lock_guard lock(lock_);
    return frames_;
  }
  std::vector<FrameSummary> summary() const {
    std::vector<FrameSummary> out;
    for (const auto& frame : frames()) out.push_back({frame.type, frame.seq, frame.payload.size()});
    return out;
  }
  // Waits for at least this many frames, so a surplus one passes unnoticed here; the tests check
  // the exact list afterwards.
  bool waitForFrames(std::size_t count) const {
    return eventually([&] { return frames().size() >= count; });
  }
  // Gives the pump a moment to send what it would wrongly send.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  // The folder does not exist until something is spooled to a file, and directory_iterator would
  // throw on a missing folder, so that case counts as no files.
  std::vector<std::filesystem::path> spoolFiles() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(directory_->path())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_->path())) found.push_back(entry.path());
    return found;
  }

  // Declared before the stream, which runs on it, so that it is destroyed after the test's hold on
  // the stream is gone.
  FakeClock clock;
  std::shared_ptr<Stream> stream;
  std::atomic<bool> pumpReturned{false};

 private:
  TemporaryFolder state_;
  std::shared_ptr<DirectRelaySpoolDirectory> directory_;
  std::thread pump_;
  mutable std::mutex lock_;
  std::vector<DirectRelayFrame> frames_;
};

URLResponse okResponse() { return URLResponse{200, {{"Content-Type", "application/octet-stream"}}, std::nullopt}; }

// Walks one stream through the ways body bytes can leave: by the timer, by size and by completion.
// The sequence numbers run on across all of them, from the head's 0 to the end frame's 4.
TEST(DirectRelayOriginStream, HoldsSmallAmountsBackForTheFlushDelay) {
  PumpedStream pumped;
  pumped.start();
  pumped.stream->originDidReceive(okResponse());
  ASSERT_TRUE(pumped.waitForFrames(1));
  pumped.stream->originDidReceive(Bytes(10 * KiB, 'a'));
  // Seeing the 15 ms wait proves that the pump has armed its timer. Advancing the clock before
  // that could let the time pass unnoticed and leave the pump waiting.
  EXPECT_TRUE(eventually([&] { return pumped.clock.nextWait() == std::chrono::milliseconds(15); }));
  pumped.settle();
  EXPECT_EQ(pumped.frames().size(), 1u);

  // What arrives meanwhile leaves together with it; the timer is not armed again.
  pumped.stream->originDidReceive(Bytes(5 * KiB, 'b'));
  pumped.settle();
  // Releases the 10 KiB and the later 5 KiB as one frame of 15 KiB.
  pumped.clock.advance(std::chrono::milliseconds(15));
  ASSERT_TRUE(pumped.waitForFrames(2));
  EXPECT_EQ(pumped.summary()[1], (FrameSummary{Type::responseBody, 1, 15 * KiB}));

  // 256 KiB or more leave at once.
  pumped.stream->originDidReceive(Bytes(300 * KiB, 'c'));
  ASSERT_TRUE(pumped.waitForFrames(3));
  EXPECT_EQ(pumped.summary()[2], (FrameSummary{Type::responseBody, 2, 300 * KiB}));

  // Once the origin has finished nothing waits for the timer.
  pumped.stream->originDidReceive(Bytes(1 * KiB, 'd'));
  // Completing takes the place of a clock advance: the 1 KiB is far below the size that leaves at
  // once, yet it goes out, followed by the empty end frame.
  pumped.stream->originDidComplete(std::nullopt);
  ASSERT_TRUE(pumped.waitForFrames(5));
  EXPECT_EQ(pumped.summary()[3], (FrameSummary{Type::responseBody, 3, 1 * KiB}));
  EXPECT_EQ(pumped.summary()[4], (FrameSummary{Type::responseEnd, 4, 0}));
  EXPECT_TRUE(eventually([&] { return pumped.pumpReturned.load(); }));
}

// The window counts body bytes: the head leaves even at window 0. A body frame carries at most 1
// MiB, so a large credit is spent over several frames.
TEST(DirectRelayOriginStream, SpendsOnlyTheCreditTheRelayGranted) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> window;
    std::size_t buffered;
    std::vector<std::size_t> bodyFramesBeforeMoreCredit;
  };
  // In the last row 5 MiB wait and 4 MiB may go, which makes four full frames and leaves 1 MiB for
  // the credit added below. In the row before, the window exceeds the 3 MiB waiting, so all of it
  // leaves.
  const Case cases[] = {
      {"credit limits the frame", 102'400, 3 * MiB, {102'400}},
      {"window 0", 0, 10 * KiB, {}},
      {"a negative window counts as 0", -5, 10 * KiB, {}},
      {"a window past the largest counts as the largest", 5'000'000'000, 3 * MiB, {MiB, MiB, MiB}},
      {"no window grants 4 MiB", std::nullopt, 5 * MiB, {MiB, MiB, MiB, MiB}},
  };
  for (const auto& c : cases) {
    PumpedStream pumped(c.window);
    // Everything waits before the pump starts, so the frames show the credit and not the arrival.
    pumped.stream->originDidReceive(okResponse());
    // Feeds the body in pieces of up to 512 KiB: 3 MiB arrive as six pieces and 10 KiB as one.
    // Frame sizes therefore come from the credit and the frame limit, not from the piece size.
    for (std::size_t sent = 0; sent < c.buffered; sent += 512 * KiB) {
      pumped.stream->originDidReceive(Bytes(std::min(512 * KiB, c.buffered - sent), 'x'));
    }
    pumped.start();
    ASSERT_TRUE(pumped.waitForFrames(1 + c.bodyFramesBeforeMoreCredit.size())) << c.name;
    pumped.settle();
    // Lets the flush delay run out as well, so whatever still waits is held by the credit and not
    // by the timer.
    pumped.clock.advance(std::chrono::milliseconds(15));
    pumped.settle();
    // The head's payload length is copied from the frame itself, so for the head this compares
    // only type and sequence number.
    std::vector<FrameSummary> expected{{Type::responseHead, 0, pumped.frames()[0].payload.size()}};
    std::size_t sentBytes = 0;
    for (std::size_t i = 0; i < c.bodyFramesBeforeMoreCredit.size(); ++i) {
      expected.push_back({Type::responseBody, static_cast<std::uint32_t>(i + 1), c.bodyFramesBeforeMoreCredit[i]});
      sentBytes += c.bodyFramesBeforeMoreCredit[i];
    }
    EXPECT_EQ(pumped.summary(), expected) << c.name;
    // With everything sent, nothing is left that more credit could release.
    if (sentBytes == c.buffered) continue;

    // Sequence numbers start at 0 without gaps, so the count of frames so far is also the next
    // number: after a head and four body frames it is 5.
    const std::size_t before = pumped.frames().size();
    // The row with window -5 shows here why it has to count as 0: carried over as a debt, it would
    // let only 10,235 of these 10,240 bytes go.
    pumped.stream->addCredit(10 * KiB);
    ASSERT_TRUE(pumped.waitForFrames(before + 1)) << c.name;
    EXPECT_EQ(pumped.summary().back(), (FrameSummary{Type::responseBody, static_cast<std::uint32_t>(before), 10 * KiB}))
        << c.name << ": the credit is what limits it, so it leaves without the flush delay";
  }
}

// However the origin fails, the pump ends with a single error frame and then returns. A completion
// without an error also counts as a failure when no response came before it.
TEST(DirectRelayOriginStream, ReportsOriginFailuresAsOneErrorFrame) {
  struct Case {
    const char* name;
    bool headFirst;
    std::optional<URLError> error;
    std::vector<Type> types;
    DirectRelayErrorPayload payload;
  };
  const Case cases[] = {
      {"refused before the head", false, URLError(URLErrorCode::cannotConnectToHost, "Connection refused"),
       {Type::error}, {"unreachable", "Connection refused"}},
      {"timed out after the head", true, URLError(URLErrorCode::timedOut, "Operation timed out"),
       {Type::responseHead, Type::responseBody, Type::error}, {"timeout", "Operation timed out"}},
      {"ended without a response", false, std::nullopt, {Type::error}, {"failed", std::nullopt}},
  };
  for (const auto& c : cases) {
    PumpedStream pumped;
    pumped.start();
    if (c.headFirst) {
      pumped.stream->originDidReceive(okResponse());
      // Large enough to leave without the clock, so the wait below sees the head and this body
      // frame. The 10 KiB after it stay under that size and are still held when the failure comes.
      pumped.stream->originDidReceive(Bytes(300 * KiB, 'x'));
      ASSERT_TRUE(pumped.waitForFrames(2)) << c.name;
      pumped.stream->originDidReceive(Bytes(10 * KiB, 'y'));  // dropped with the failure
    }
    pumped.stream->originDidComplete(c.error);
    // Once the pump has returned the list is final, and a missing or extra frame shows in the
    // comparison.
    ASSERT_TRUE(eventually([&] { return pumped.pumpReturned.load(); })) << c.name;
    const auto frames = pumped.frames();
    std::vector<Type> types;
    for (const auto& frame : frames) types.push_back(frame.type);
    EXPECT_EQ(types, c.types) << c.name;
    // The error frame carries sequence number 0 even after a head and a body frame numbered 0 and
    // 1.
    EXPECT_EQ(frames.back().seq, 0u) << c.name;
    EXPECT_EQ(DirectRelayErrorPayload::decode(frames.back().payload), c.payload) << c.name;
  }
}

// A window of 0 keeps the whole body in the spool, and 5 MiB are more than it holds in memory, so
// the file would have to grow past its 64 KiB. The failure reaches the phone's side as an error
// frame and does not come out of originDidReceive(), which the loop goes on calling.
TEST(DirectRelayOriginStream, FailsAGrowingStreamPastTheSpoolCap) {
  PumpedStream pumped(0, DirectRelaySpoolLimits{.maxSpoolFileBytes = 64 * KiB});
  pumped.start();
  pumped.stream->originDidReceive(okResponse());
  for (int i = 0; i < 5; ++i) pumped.stream->originDidReceive(Bytes(MiB, 'x'));
  pumped.stream->originDidReceive(Bytes(65 * KiB, 'x'));
  ASSERT_TRUE(eventually([&] { return pumped.pumpReturned.load(); }));
  const auto frames = pumped.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].type, Type::error);
  EXPECT_EQ(DirectRelayErrorPayload::decode(frames[1].payload).code, "failed");
  // The file is already gone when the pump returns, before the stream is cancelled or destroyed.
  EXPECT_TRUE(pumped.spoolFiles().empty());
}

// A short answer whole when the origin completes, within the credit, leaves at once as one batch
// from the completing thread, and its pump then sends nothing; any other answer is the pump's.
TEST(DirectRelayOriginStream, QueuesAWholeShortAnswerFromTheCompletingThread) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> window;
    std::size_t bodyBytes;
    std::vector<FrameSummary> queued;
    std::vector<FrameSummary> pumped;
  };
  // The 256 KiB row shows that this size is no longer short. In the last row 45 of the 55 bytes
  // stay behind for want of credit, so the pump sends no end frame either.
  const Case cases[] = {
      {"short", std::nullopt, 55, {{Type::responseHead, 0, 0}, {Type::responseBody, 1, 55}, {Type::responseEnd, 2, 0}}, {}},
      {"empty", std::nullopt, 0, {{Type::responseHead, 0, 0}, {Type::responseEnd, 1, 0}}, {}},
      {"256 KiB", std::nullopt, 256 * KiB, {}, {{Type::responseHead, 0, 0}, {Type::responseBody, 1, 256 * KiB}, {Type::responseEnd, 2, 0}}},
      {"beyond the credit", 10, 55, {}, {{Type::responseHead, 0, 0}, {Type::responseBody, 1, 10}}},
  };
  for (const auto& c : cases) {
    PumpedStream pumped(c.window);
    // Neither variable is locked: the callback runs inside originDidComplete() on this thread, and
    // the pump starts only after both have been read.
    std::vector<FrameSummary> queued;
    std::thread::id queuedOn;
    pumped.stream->queueWholeShortAnswersThrough([&](std::vector<Bytes> encodedFrames) {
      queuedOn = std::this_thread::get_id();
      for (const auto& encoded : encodedFrames) {
        const auto frame = DirectRelayFrame::decode(encoded);
        // The head's payload length depends on its JSON, so it is recorded as 0 to match the
        // table.
        queued.push_back({frame.type, frame.seq, frame.type == Type::responseHead ? 0 : frame.payload.size()});
      }
    });
    pumped.stream->originDidReceive(okResponse());
    pumped.stream->originDidReceive(Bytes(c.bodyBytes, 'x'));
    pumped.stream->originDidComplete(std::nullopt);
    EXPECT_EQ(queued, c.queued) << c.name;
    if (!queued.empty()) {
      EXPECT_EQ(queuedOn, std::this_thread::get_id()) << c.name;
    }

    pumped.start();
    // With the answer already queued, the pump has to return without sending. The row short of
    // credit is left out because its pump goes on waiting.
    if (c.pumped.empty()) {
      EXPECT_TRUE(eventually([&] { return pumped.pumpReturned.load(); })) << c.name;
    }
    ASSERT_TRUE(pumped.waitForFrames(c.pumped.size())) << c.name;
    pumped.settle();
    auto sent = pumped.summary();
    if (!sent.empty()) sent.front().payloadBytes = 0;  // the head's JSON is another test's
    EXPECT_EQ(sent, c.pumped) << c.name;
  }
}

// Within one pass of the origin session, a waiting pump is not woken by the head alone: the head,
// body and completion given through the delegate make one whole short answer, queued at once.
TEST(DirectRelayOriginStream, WakesItsPumpOncePerPassOfTheOriginSession) {
  PumpedStream pumped;
  std::vector<Type> queued;
  pumped.stream->queueWholeShortAnswersThrough([&](std::vector<Bytes> encodedFrames) {
    for (const auto& encoded : encodedFrames) queued.push_back(DirectRelayFrame::decode(encoded).type);
  });
  pumped.start();
  pumped.settle();  // the pump has found nothing to send and waits
  DirectRelayOriginSessionDelegate delegate;
  // The 1 is the delegate's key for this stream and recurs in the calls below; it is unrelated to
  // the 7 the stream was built with.
  delegate.add(1, pumped.stream);
  delegate.didReceiveResponse(1, okResponse());
  pumped.settle();  // time enough for a woken pump to send the head on its own
  delegate.didReceiveData(1, Bytes(55, 'x'));
  delegate.didComplete(1, std::nullopt);
  // The batch has to be complete when this returns, since the next line reads the list without
  // waiting or locking.
  delegate.didFinishPass();
  EXPECT_EQ(queued, (std::vector<Type>{Type::responseHead, Type::responseBody, Type::responseEnd}));
  EXPECT_TRUE(eventually([&] { return pumped.pumpReturned.load(); }));
  EXPECT_TRUE(pumped.frames().empty());
}

// Cancelling must clear both directions: the request body in the stream's own spool and the
// response body still waiting to be sent.
TEST(DirectRelayOriginStream, CancelStopsThePumpAndDeletesBothSpoolFiles) {
  PumpedStream pumped(0);
  // One byte more than a request spool keeps in memory, which forces the upload into a file.
  pumped.stream->spool().append(Bytes(MiB + 1, 'u'));
  pumped.start();
  pumped.stream->originDidReceive(okResponse());
  for (int i = 0; i < 5; ++i) pumped.stream->originDidReceive(Bytes(MiB, 'x'));
  // With window 0 only the head can leave, so the 5 MiB of body stay spooled and overflow into the
  // second file.
  ASSERT_TRUE(pumped.waitForFrames(1));
  EXPECT_EQ(pumped.spoolFiles().size(), 2u);

  pumped.stream->cancel();
  ASSERT_TRUE(eventually([&] { return pumped.pumpReturned.load(); }));
  EXPECT_TRUE(pumped.spoolFiles().empty());
  // Credit that arrives late must not bring the stream back: the list stays at the head alone,
  // without body, end or error frames.
  pumped.stream->addCredit(MiB);
  pumped.settle();
  EXPECT_EQ(pumped.frames().size(), 1u);
}

// The callback already throws on the head. Pieces that arrive after that failure must not leave a
// file behind either, whichever side wins the race.
TEST(DirectRelayOriginStream, AFailedSendCancelsTheStream) {
  PumpedStream pumped;
  pumped.start(true);
  pumped.stream->originDidReceive(okResponse());
  for (int i = 0; i < 5; ++i) pumped.stream->originDidReceive(Bytes(MiB, 'x'));
  EXPECT_TRUE(eventually([&] { return pumped.pumpReturned.load(); }));
  EXPECT_TRUE(pumped.spoolFiles().empty());
}

TEST(DirectRelayOriginStream, RelaysOnlyTheResponseHeadersMeantForThePhone) {
  const URLResponse response{302,
                             {{"Location", "/elsewhere"},
                              {"Content-Type", "text/plain"},
                              {"ETag", "\"v1\""},
                              {"cache-control", "no-store"},
                              {"X-Kestrova-Signature", "sig"},
                              {"X-Kestrova-Relay-Hop", "1"},
                              {"Content-Length", "12"},
                              {"Set-Cookie", "a=b"}},
                             12};
  // Location, Set-Cookie, the relay hop header and Content-Length are dropped, though the status
  // stays 302. The length travels in contentLength instead, and cache-control keeps its lowercase
  // name.
  const DirectRelayResponseHead head = Stream::responseHead(response);
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.headers, (DirectRelayHeaderFields{{"Content-Type", "text/plain"},
                                                   {"ETag", "\"v1\""},
                                                   {"X-Kestrova-Signature", "sig"},
                                                   {"cache-control", "no-store"}}));
  EXPECT_EQ(head.contentLength, 12);

  struct Case {
    const char* encoding;
    std::optional<std::int64_t> contentLength;
  };
  // In HTTP the length of a compressed body counts its compressed bytes, so gzip and br lose the
  // 41. The identity coding keeps it, however the word is capitalised.
  const Case cases[] = {{"gzip", std::nullopt}, {"br", std::nullopt}, {"IDENTITY", 41}, {"identity", 41}, {"", 41}};
  for (const auto& c : cases) {
    const URLResponse encoded{200, {{"Content-Encoding", c.encoding}}, 41};
    EXPECT_EQ(Stream::responseHead(encoded).contentLength, c.contentLength) << c.encoding;
  }
  EXPECT_EQ(Stream::responseHead(URLResponse{200, {}, std::nullopt}).contentLength, std::nullopt);
}

TEST(DirectRelayOriginStream, NamesFailuresByTheirErrorFrameCode) {
  struct Case {
    URLErrorCode code;
    const char* frameCode;
  };
  const Case cases[] = {
      {URLErrorCode::cannotConnectToHost, "unreachable"}, {URLErrorCode::cannotFindHost, "unreachable"},
      {URLErrorCode::networkConnectionLost, "unreachable"}, {URLErrorCode::notConnectedToInternet, "unreachable"},
      {URLErrorCode::timedOut, "timeout"}, {URLErrorCode::cancelled, "cancelled"},
      {URLErrorCode::cannotParseResponse, "failed"}, {URLErrorCode::unknown, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stream::errorCode(URLError(c.code, "x")), c.frameCode) << static_cast<int>(c.code);
  // An exception that is no URLError, such as one from the file system, falls back to the general
  // code.
  EXPECT_EQ(Stream::errorCode(std::runtime_error("disk full")), "failed");
}

}  // namespace direct_relay_origin_stream_test
}  // namespace kestrova
