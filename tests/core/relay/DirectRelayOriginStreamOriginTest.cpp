// Origin streams against real HTTP origins: the spawned agent's plain listener, and a canned
// origin of the test's own for answers the agent never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayOriginSession.h"
#include "core/relay/DirectRelayOriginStream.h"
#include "RelayOriginPeers.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_origin_stream_origin_test {

using testing::CannedOrigin;
using testing::eventually;
using testing::SpawnedAgent;
using testing::TemporaryFolder;
using Type = DirectRelayFrameType;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// Streams of one bridge: one origin session, one spool folder, a clock that moves when told.
class RelayedRequests {
 public:
  RelayedRequests() : spoolDirectory_(std::make_shared<DirectRelaySpoolDirectory>(state_.path())) {}
  // Cancels before joining: a pump waiting for credit that never comes would not return by itself.
  // The joins must finish before the members go, because the pumps write into frames_ and
  // destroying a joinable std::thread ends the process.
  ~RelayedRequests() {
    for (auto& stream : streams_) stream->cancel();
    for (auto& pump : pumps_) pump.join();
  }

  // Starts a relayed request with `body` already spooled, and its pump.
  std::shared_ptr<DirectRelayOriginStream> start(const std::string& method, const std::string& url,
                                                 std::optional<std::int64_t> window = std::nullopt,
                                                 const Bytes& body = {}) {
    // Stream IDs start at 1 but the accessors below count from 0, so frames(0) belongs to stream
    // 1.
    const std::uint32_t id = static_cast<std::uint32_t>(streams_.size() + 1);
    DirectRelayRequestHead head{1, method, "/", "", {}, std::nullopt, window};
    URLRequest request{method, url, {{"Authorization", std::string("Bearer ") + SpawnedAgent::token}}, {}};
    auto stream = std::make_shared<DirectRelayOriginStream>(id, head, request, spoolDirectory_, clock);
    if (!body.empty()) stream->spool().append(body);
    streams_.push_back(stream);
    frames_.emplace_back();
    stream->startOrigin(session);
    // The slot for this stream's frames exists before its thread starts, and its index is fixed at
    // capture. The copied shared_ptr keeps the stream alive for as long as the pump runs.
    pumps_.emplace_back([this, stream, index = frames_.size() - 1] {
      stream->pump([this, index](const DirectRelayFrame& frame) {
        std::lock_guard lock(lock_);
        frames_[index].push_back(frame);
      });
    });
    return stream;
  }

  // Returns a copy, so a test can walk the frames without holding the lock while the pump goes on
  // adding more.
  std::vector<DirectRelayFrame> frames(std::size_t stream = 0) const {
    std::lock_guard lock(lock_);
    return frames_.at(stream);
  }
  std::vector<Type> types(std::size_t stream = 0) const {
    std::vector<Type> out;
    for (const auto& frame : frames(stream)) out.push_back(frame.type);
    return out;
  }
  // Polled every millisecond: read in place, since copying megabytes of frames under the lock would
  // hold up the pump that adds them.
  std::size_t bodyBytes(std::size_t stream = 0) const {
    std::lock_guard lock(lock_);
    std::size_t total = 0;
    for (const auto& frame : frames_.at(stream)) total += frame.type == Type::responseBody ? frame.payload.size() : 0;
    return total;
  }
  // Waits for a closing frame, either responseEnd or error, in last position. It gives false if
  // none arrives in time, so callers assert on it before they read the frames.
  bool ended(std::size_t stream = 0) const {
    return eventually([&] {
      std::lock_guard lock(lock_);
      const auto& all = frames_.at(stream);
      return !all.empty() && (all.back().type == Type::responseEnd || all.back().type == Type::error);
    });
  }
  std::vector<std::filesystem::path> spoolFiles() const {
    std::vector<std::filesystem::path> found;
    // Iterating over a folder that does not exist would throw, and a missing folder simply means
    // nothing has been spooled.
    if (!std::filesystem::exists(spoolDirectory_->path())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(spoolDirectory_->path())) found.push_back(entry.path());
    return found;
  }

  FakeClock clock;
  DirectRelayOriginSession session{std::chrono::seconds(20)};

 private:
  // Must stay above spoolDirectory_: members are initialised in declaration order, and the
  // constructor passes this folder's path to the spool directory. In reverse order, the folder is
  // also destroyed last.
  TemporaryFolder state_;
  std::shared_ptr<DirectRelaySpoolDirectory> spoolDirectory_;
  mutable std::mutex lock_;
  std::vector<std::vector<DirectRelayFrame>> frames_;
  std::vector<std::shared_ptr<DirectRelayOriginStream>> streams_;
  std::vector<std::thread> pumps_;
};

// Builds a complete HTTP/1.1 answer. Header lines are given without their line ending, and
// Content-Length is taken from the body, so callers should not pass one of their own.
std::string answer(const std::string& statusLine, const std::vector<std::string>& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + statusLine + "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class DirectRelayOriginStreamAgainstTheAgent : public ::testing::Test {
 protected:
  // One agent serves the whole suite, so a snapshot set by one test is still there in the next.
  // Each test that reads the snapshot therefore sets its own first.
  static void SetUpTestSuite() { agent = new SpawnedAgent(); }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
  }
  static SpawnedAgent* agent;
};
SpawnedAgent* DirectRelayOriginStreamAgainstTheAgent::agent = nullptr;

TEST_F(DirectRelayOriginStreamAgainstTheAgent, AnEmptyBodyIsAHeadAndAnEnd) {
  RelayedRequests relayed;
  relayed.start("OPTIONS", agent->url("/kestrova/v2/anything"));
  ASSERT_TRUE(relayed.ended());
  const auto frames = relayed.frames();
  // No responseBody frame is sent for an empty body, not even an empty one, and the sequence
  // numbers run on without a gap from head to end.
  ASSERT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseEnd}));
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[1].seq, 1u);
  const auto head = DirectRelayResponseHead::decode(frames[0].payload);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.contentLength, 0);
  EXPECT_EQ(head.headers, (DirectRelayHeaderFields{{"Content-Type", "text/plain"}}));
}

TEST_F(DirectRelayOriginStreamAgainstTheAgent, WindowZeroSendsTheHeadOnly) {
  agent->serveSnapshot(R"({"roots":[]})");
  RelayedRequests relayed;
  auto stream = relayed.start("GET", agent->url("/kestrova/v1/snapshot"), 0);
  // A stream count of zero means the origin has delivered everything, so from here on only the
  // missing credit holds the body back. The short sleep then gives a wrongly sent frame time to
  // show up.
  ASSERT_TRUE(eventually([&] { return relayed.session.delegate().streamCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relayed.types(), std::vector<Type>{Type::responseHead});
  // Credit is counted in bytes. The snapshot is 12 bytes long, so a credit of 1 lets out the first
  // byte, and the later 1000 covers the remaining 11 and lets the stream end.
  stream->addCredit(1);
  ASSERT_TRUE(eventually([&] { return relayed.frames().size() == 2; }));
  stream->addCredit(1000);
  ASSERT_TRUE(relayed.ended());
  EXPECT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseBody, Type::responseBody, Type::responseEnd}));
  EXPECT_EQ(textOf(relayed.frames()[1].payload) + textOf(relayed.frames()[2].payload), R"({"roots":[]})");
}

TEST_F(DirectRelayOriginStreamAgainstTheAgent, ASlowRelayGetsFourMebibytesAndTheRestWaitsForCredit) {
  std::string snapshot(6 * MiB, 's');
  // Puts a changing letter at every 4099th byte: 'a' at 0, 'r' at 4099 (4099 % 26 is 17), 'i' at
  // 8198. The odd step keeps the marks from lining up with power-of-two block sizes, so swapped or
  // repeated blocks would make the final comparison fail.
  for (std::size_t i = 0; i < snapshot.size(); i += 4099) snapshot[i] = static_cast<char>('a' + i % 26);
  agent->serveSnapshot(snapshot);
  RelayedRequests relayed;
  // No window is given, so the default of 4 MiB applies.
  auto stream = relayed.start("GET", agent->url("/kestrova/v1/snapshot"));
  // The origin finishes although the relay grants nothing more.
  ASSERT_TRUE(eventually([&] { return relayed.session.delegate().streamCount() == 0 && relayed.bodyBytes() == 4 * MiB; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relayed.bodyBytes(), 4 * MiB);
  EXPECT_EQ(relayed.types().back(), Type::responseBody);
  // The 2 MiB beyond the window had to be held somewhere, and they fit within the memory limit
  // without a file.
  EXPECT_GE(stream->peakResponseMemoryBytes(), 2 * MiB);
  EXPECT_LE(stream->peakResponseMemoryBytes(), DirectRelayResponseSpool::defaultMemoryLimit);

  // Exactly the amount still held back: 4 MiB sent plus 2 MiB granted make up the 6 MiB of the
  // snapshot.
  stream->addCredit(2 * MiB);
  ASSERT_TRUE(relayed.ended());
  std::string received;
  std::uint32_t expectedSeq = 0;
  for (const auto& frame : relayed.frames()) {
    // Numbering covers head, body and end frames alike, so a lost or reordered frame of any type
    // shows here.
    EXPECT_EQ(frame.seq, expectedSeq++);
    EXPECT_LE(frame.payload.size(), MiB);
    if (frame.type == Type::responseBody) received += textOf(frame.payload);
  }
  EXPECT_EQ(relayed.types().back(), Type::responseEnd);
  EXPECT_EQ(received, snapshot);
  EXPECT_EQ(DirectRelayResponseHead::decode(relayed.frames()[0].payload).contentLength, 6 * MiB);
  EXPECT_TRUE(eventually([&] { return relayed.spoolFiles().empty(); }));
}

TEST_F(DirectRelayOriginStreamAgainstTheAgent, ARelayThatGrantsNothingPausesTheOriginRatherThanSpoolingToDisk) {
  std::string snapshot(24 * MiB, 'p');
  for (std::size_t i = 0; i < snapshot.size(); i += 4099) snapshot[i] = static_cast<char>('a' + i % 26);
  agent->serveSnapshot(snapshot);
  RelayedRequests relayed;
  auto stream = relayed.start("GET", agent->url("/kestrova/v1/snapshot"), 0);
  // With a window of zero nothing drains, so the held bytes can only grow until they reach the
  // mark where the origin is paused.
  ASSERT_TRUE(eventually([&] { return stream->peakResponseMemoryBytes() >= DirectRelayOriginStream::originPauseBytes; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Paused: the origin has not finished, memory stayed within the spool's and no file was made.
  EXPECT_EQ(relayed.session.delegate().streamCount(), 1u);
  EXPECT_LE(stream->peakResponseMemoryBytes(), DirectRelayResponseSpool::defaultMemoryLimit);
  EXPECT_TRUE(relayed.spoolFiles().empty());

  // One grant for the whole snapshot. Its 24 MiB are 25,165,824 bytes, which fits the 32-bit
  // credit. As the memory drains, the paused origin has to resume, or the stream would never end.
  stream->addCredit(static_cast<std::uint32_t>(snapshot.size()));
  ASSERT_TRUE(relayed.ended());
  std::string received;
  for (const auto& frame : relayed.frames()) {
    if (frame.type == Type::responseBody) received += textOf(frame.payload);
  }
  EXPECT_EQ(relayed.types().back(), Type::responseEnd);
  // Compares inside EXPECT_TRUE and prints only the size, so a mismatch does not dump two 24 MiB
  // strings into the log.
  EXPECT_TRUE(received == snapshot) << received.size() << " bytes relayed";
  EXPECT_LE(stream->peakResponseMemoryBytes(), DirectRelayResponseSpool::defaultMemoryLimit);
  EXPECT_TRUE(relayed.spoolFiles().empty());
}

TEST_F(DirectRelayOriginStreamAgainstTheAgent, APauseThatRunsOutLetsTheOriginFinishIntoTheSpoolFile) {
  std::string snapshot(24 * MiB, 'q');
  for (std::size_t i = 0; i < snapshot.size(); i += 4099) snapshot[i] = static_cast<char>('a' + i % 26);
  agent->serveSnapshot(snapshot);
  RelayedRequests relayed;
  auto stream = relayed.start("GET", agent->url("/kestrova/v1/snapshot"), 0);
  ASSERT_TRUE(eventually([&] { return stream->peakResponseMemoryBytes() >= DirectRelayOriginStream::originPauseBytes; }));
  // The listener would give up on a paused reader: once the pause runs out the rest goes to the
  // spool file instead.
  ASSERT_TRUE(eventually([&] {
    // Advances on each attempt, because the stream may not be waiting on the clock yet when the
    // first one runs. A single advance before the loop could be missed.
    relayed.clock.advance(DirectRelayOriginStream::maxOriginPause);
    return relayed.session.delegate().streamCount() == 0;
  }));
  EXPECT_EQ(relayed.spoolFiles().size(), 1u);

  // The answer is now partly in memory and partly in the file. The comparison below shows that
  // both parts come out in their original order, and the file must be gone once they have been
  // sent.
  stream->addCredit(static_cast<std::uint32_t>(snapshot.size()));
  ASSERT_TRUE(relayed.ended());
  std::string received;
  for (const auto& frame : relayed.frames()) {
    if (frame.type == Type::responseBody) received += textOf(frame.payload);
  }
  EXPECT_EQ(relayed.types().back(), Type::responseEnd);
  EXPECT_TRUE(received == snapshot) << received.size() << " bytes relayed";
  EXPECT_TRUE(eventually([&] { return relayed.spoolFiles().empty(); }));
}

TEST_F(DirectRelayOriginStreamAgainstTheAgent, AnOriginThatIsDownIsUnreachable) {
  RelayedRequests relayed;
  relayed.start("GET", "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/kestrova/v2/status");
  ASSERT_TRUE(relayed.ended());
  // A connection that fails before any response gives a single error frame, with no head in front
  // of it.
  ASSERT_EQ(relayed.types(), std::vector<Type>{Type::error});
  const auto error = DirectRelayErrorPayload::decode(relayed.frames()[0].payload);
  EXPECT_EQ(error.code, "unreachable");
  EXPECT_TRUE(error.message.has_value());
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, ARedirectIsRelayedNotFollowed) {
  // The second answer is there only to be caught: a client that followed the redirect would fetch
  // it, and the origin would then count two requests.
  CannedOrigin origin({{answer("302 Found", {"Location: /kestrova/v2/elsewhere", "ETag: \"r\""}, "moved\n")},
                       {answer("200 OK", {}, "followed\n")}});
  RelayedRequests relayed;
  relayed.start("GET", origin.url("/kestrova/v2/old"));
  ASSERT_TRUE(relayed.ended());
  ASSERT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseBody, Type::responseEnd}));
  const auto head = DirectRelayResponseHead::decode(relayed.frames()[0].payload);
  EXPECT_EQ(head.status, 302);
  // The ETag gets through but Location does not, so the relay sees the 302 status without its
  // target.
  EXPECT_EQ(head.headers, (DirectRelayHeaderFields{{"ETag", "\"r\""}}));
  EXPECT_EQ(textOf(relayed.frames()[1].payload), "moved\n");
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, AGzipAnswerArrivesDecodedWithoutALength) {
  const unsigned char gzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x2b, 0x4a, 0xcd, 0x49,
                                   0xac, 0x4c, 0x4d, 0x51, 0x28, 0xc9, 0x28, 0xca, 0x2f, 0x4d, 0xcf, 0x50, 0x48, 0xaf,
                                   0xca, 0x2c, 0xe0, 0x02, 0x00, 0xf9, 0x33, 0x41, 0xe3, 0x15, 0x00, 0x00, 0x00};
  // The compressed bytes contain zeros, so the body is built from an iterator pair; a C string
  // would stop at the first zero.
  CannedOrigin origin({{answer("200 OK", {"Content-Encoding: gzip", "Content-Type: text/plain"},
                               std::string(std::begin(gzipped), std::end(gzipped)))}});
  RelayedRequests relayed;
  relayed.start("GET", origin.url("/kestrova/v2/text"));
  ASSERT_TRUE(relayed.ended());
  ASSERT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseBody, Type::responseEnd}));
  const auto head = DirectRelayResponseHead::decode(relayed.frames()[0].payload);
  // The origin's Content-Length counts compressed bytes and would be wrong for the decoded body,
  // so no length is reported. Content-Encoding is left out for the same reason.
  EXPECT_EQ(head.contentLength, std::nullopt);
  EXPECT_EQ(head.headers, (DirectRelayHeaderFields{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(textOf(relayed.frames()[1].payload), "relayed through gzip\n");
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, ASmallPieceWaitsForTheFlushTimer) {
  const std::string body(20 * KiB, 'f');
  const std::string whole = answer("200 OK", {}, body);
  // The second value is how many bytes the origin sends before it waits for release(). Holding
  // back 10 KiB of the 20 KiB body leaves a first piece of 10 KiB for the stream to deal with.
  CannedOrigin origin({{whole, whole.size() - 10 * KiB}});
  RelayedRequests relayed;
  relayed.start("GET", origin.url("/kestrova/v2/slow"));
  ASSERT_TRUE(eventually([&] { return relayed.types() == std::vector<Type>{Type::responseHead}; }));
  ASSERT_TRUE(eventually([&] { return relayed.clock.nextWait() == std::chrono::milliseconds(15); }));
  // Real time passes here but the fake clock stands still, so a frame sent now would show that the
  // piece did not wait for the timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relayed.bodyBytes(), 0u);
  relayed.clock.advance(std::chrono::milliseconds(15));
  ASSERT_TRUE(eventually([&] { return relayed.bodyBytes() == 10 * KiB; }));
  origin.release();
  ASSERT_TRUE(relayed.ended());
  // The two body frames are the piece pushed out by the timer and the rest that came after the
  // release.
  EXPECT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseBody, Type::responseBody, Type::responseEnd}));
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, ALargeRequestBodyIsUploadedFromItsSpoolFile) {
  CannedOrigin origin({{answer("201 Created", {}, "")}});
  RelayedRequests relayed;
  Bytes body(MiB + 1);
  // Keeping the low byte of i * 13 gives a pattern that runs through all 256 values before it
  // repeats; byte 20, for instance, is 260 - 256 = 4. Misplaced or text-converted data would not
  // match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13);
  relayed.start("PUT", origin.url("/kestrova/v2/upload"), std::nullopt, body);
  ASSERT_TRUE(relayed.ended());
  EXPECT_EQ(relayed.types(), (std::vector<Type>{Type::responseHead, Type::responseEnd}));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_TRUE(origin.requests()[0].head.starts_with("PUT /kestrova/v2/upload HTTP/1.1\r\n"));
  EXPECT_EQ(origin.requests()[0].body, textOf(body));
  // The relayed request named no Content-Type, so none may be added on the way to the origin.
  EXPECT_EQ(origin.requests()[0].head.find("Content-Type"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return relayed.spoolFiles().empty(); }));
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, ARequestWithABodyKeepsItsMethod) {
  const char* methods[] = {"GET", "DELETE", "POST"};  // a sealed GET carries its envelope as a body
  CannedOrigin origin({{answer("200 OK", {}, "")}, {answer("200 OK", {}, "")}, {answer("200 OK", {}, "")}});
  for (const char* method : methods) {
    // A new set of streams per method, so each request has ended and its pump has been joined
    // before the next one starts, and the origin records them in the order of the list.
    RelayedRequests relayed;
    relayed.start(method, origin.url("/kestrova/v2/status"), std::nullopt, bytesOf("sealed envelope"));
    ASSERT_TRUE(relayed.ended()) << method;
  }
  ASSERT_EQ(origin.requests().size(), 3u);
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_TRUE(origin.requests()[index].head.starts_with(std::string(methods[index]) + " /kestrova/v2/status HTTP/1.1\r\n"))
        << origin.requests()[index].head;
    EXPECT_EQ(origin.requests()[index].body, "sealed envelope");
  }
}

TEST(DirectRelayOriginStreamAgainstACannedOrigin, CancelEndsTheOriginTaskAndRemovesTheSpoolFiles) {
  const std::string body(6 * MiB, 'c');
  const std::string whole = answer("200 OK", {}, body);
  // The last 1 MiB is never released, so the origin cannot finish by itself and the stream count
  // can only drop because of the cancel.
  CannedOrigin origin({{whole, whole.size() - MiB}});
  RelayedRequests relayed;
  // The upload is one byte over 1 MiB so that it lies in a spool file of its own, and the zero
  // window keeps the whole answer body from being sent.
  auto stream = relayed.start("PUT", origin.url("/kestrova/v2/big"), 0, Bytes(MiB + 1, 'u'));
  // The answer pauses the origin at 4 MiB; once the pause runs out it goes on into a file.
  ASSERT_TRUE(eventually([&] {
    relayed.clock.advance(DirectRelayOriginStream::maxOriginPause);
    return relayed.spoolFiles().size() == 2;  // the upload's and the answer's
  }));
  stream->cancel();
  EXPECT_TRUE(eventually([&] { return relayed.spoolFiles().empty(); }));
  EXPECT_TRUE(eventually([&] { return relayed.session.delegate().streamCount() == 0; }));
  // A cancelled stream goes quiet: neither an end nor an error frame follows the head.
  EXPECT_EQ(relayed.types(), std::vector<Type>{Type::responseHead});
}

// A stream started with a pump cue is told once whether it needs a pump: not for a short answer
// queued whole, which the origin's thread reports; yes at whatever wakes it first otherwise (part of
// an answer, or a cancel). Later wake-ups say nothing.
TEST(DirectRelayOriginStreamAgainstACannedOrigin, TellsOnceWhetherItNeedsAPump) {
  struct Case {
    const char* name;
    CannedOrigin::Answer answer;
    bool cancelFirst;
    bool pumpNeeded;
  };
  const std::string shortAnswer = answer("200 OK", {}, "hello");
  // The number after an answer is how much of it goes out before release(). Leaving off 2 bytes
  // delivers "hel" of "hello", so the answer is incomplete when the stream first wakes, and 0
  // holds back even the head.
  const Case cases[] = {
      {"a short answer", {shortAnswer}, false, false},
      {"part of an answer", {shortAnswer, shortAnswer.size() - 2}, false, true},
      {"a cancel before any answer", {shortAnswer, 0}, true, true},
  };
  for (const auto& c : cases) {
    CannedOrigin origin({c.answer});
    TemporaryFolder state;
    FakeClock clock;
    DirectRelayOriginSession session(std::chrono::seconds(60));
    DirectRelayRequestHead head{1, "GET", "/", "", {}, std::nullopt, std::nullopt};
    auto stream = std::make_shared<DirectRelayOriginStream>(
        1, head, URLRequest{"GET", origin.url("/kestrova/v2/status"), {}, {}},
        std::make_shared<DirectRelaySpoolDirectory>(state.path()), clock);
    // Guards told and tellers, which the callback may fill from the origin's thread while the test
    // thread polls them.
    std::mutex lock;
    std::vector<bool> told;
    std::vector<std::thread::id> tellers;
    std::atomic<int> queuedFrames{0};
    stream->queueWholeShortAnswersThrough([&](std::vector<Bytes> frames) { queuedFrames += static_cast<int>(frames.size()); });
    stream->startOrigin(session, [&](bool pumpNeeded) {
      std::lock_guard guard(lock);
      told.push_back(pumpNeeded);
      tellers.push_back(std::this_thread::get_id());
    });
    // Waits until the request has reached the origin, so that the cancel case stops a request
    // already under way.
    ASSERT_TRUE(eventually([&] { return origin.requests().size() == 1; })) << c.name;
    if (c.cancelFirst) stream->cancel();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(lock);
      return !told.empty();
    })) << c.name;
    // Releasing the held bytes and then cancelling gives the stream two more reasons to wake up.
    // Neither may lead to another call.
    origin.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the rest of the answer, if any
    stream->cancel();
    std::lock_guard guard(lock);
    // Comparing with a one-element vector checks the verdict and, at the same time, that it was
    // given only once.
    EXPECT_EQ(told, std::vector<bool>{c.pumpNeeded}) << c.name;
    // A cancel races the origin's first pass, which may wake the stream before it; without one the
    // origin's thread is the one that tells.
    if (!c.cancelFirst) {
      EXPECT_NE(tellers.front(), std::this_thread::get_id()) << c.name;
    }
    if (!c.pumpNeeded) {
      EXPECT_EQ(queuedFrames.load(), 3) << c.name;  // head, body, end
    }
  }
}

}  // namespace direct_relay_origin_stream_origin_test
}  // namespace kestrova
