// The provider engine's writes against the agent's own executable: uploads sealed over its HTTPS
// listener, moves and deletes over its file routes, and changes queued while it was stopped
// replayed once it is back.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/lan/DirectLanDeletedItemResult.h"
#include "core/lan/DirectLanFileResultFormat.h"
#include "core/lan/DirectLanMovedItemResult.h"
#include "core/lan/DirectLanMutationClient.h"
#include "core/lan/DirectLanMutationClientError.h"
#include "core/lan/DirectLanContentHash.h"
#include "core/store/SQLiteProviderLocalIndex.h"
#include "core/v3client/V3FileUploadSessionStore.h"
#include "core/v3client/V3ProviderEngine.h"
#include "core/v3client/V3TransportError.h"
#include "core/v3client/EngineWritesFixture.h"
#include "platform/json/Json.h"
#include "platform/net/URLError.h"
#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Runs a V3ProviderEngine in the test process, as the phone's side, against an agent in a process
// of its own. The engine's V3 requests pass through FunctionTransport into exchangeV3, while its
// moves and deletes go through FileRouteMutations into change; both send one request at a time
// under sendLock_. The tests wait for helloWhenReady, build an engine, then list folders so that
// store_ knows the item IDs they write to. Store, upload sessions, queue and conflicts belong to
// the fixture, so they outlast an agent that is stopped, and the tests compare them with the files
// on disk.
class FunctionTransport final : public V3Transport {
 public:
  using Exchange = std::function<Bytes(V3Route, ByteView)>;
  explicit FunctionTransport(Exchange exchange) : exchange_(std::move(exchange)) {}
  Bytes exchange(V3Route route, ByteView body, std::stop_token) override { return exchange_(route, body); }

 private:
  Exchange exchange_;
};

class EngineWithAgent : public testing::SpawnedAgentTest {
 protected:
  // Moves and deletes over the agent's file routes, sealed and signed as the phone sends them.
  class FileRouteMutations final : public V3ItemMutationTransport {
   public:
    explicit FileRouteMutations(EngineWithAgent& test) : test_(test) {}
    // Hands back only the effect from the decoded answer; an unreachable agent or a refusal leaves
    // as the exception thrown by change.
    std::optional<V3MutationEffect> move(const ItemID& itemID, const ItemID& toParent, const std::string& name) override {
      return test_.change<DirectLanMovedItemResult>(
                      "PATCH", itemID, "{\"parentID\":\"" + toParent.rawValue() + "\",\"name\":\"" + name + "\"}")
          .effect;
    }
    std::optional<V3MutationEffect> deleteItem(const ItemID& itemID) override {
      // The empty plaintext makes change pass false for its body flag, so the request is sent
      // without a sealed body.
      return test_.change<DirectLanDeletedItemResult>("DELETE", itemID, "").effect;
    }

   private:
    EngineWithAgent& test_;
  };

  void SetUp() override {
    // The agent inherits this, so its Trash lies in the test's home, never the user's.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", (home_ / "xdg-data").c_str(), 1);
    // Has to follow the setenv: a child process gets its environment when it is launched, so a
    // later change would not reach the agent.
    SpawnedAgentTest::SetUp();
  }
  void TearDown() override {
    SpawnedAgentTest::TearDown();
    // An empty optional means the variable was not set before the test, so it is removed again
    // rather than left pointing into this test's folder.
    if (previousDataHome_) {
      ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // The short contents are what the tests later look for: "alpha" must turn up unchanged at the
  // place a.txt was moved to.
  void prepareServedTree() override {
    home_.write("Served/big.bin", "old contents");
    home_.write("Served/Docs/a.txt", "alpha");
    home_.write("Served/Docs/b.txt", "beta");
    home_.write("Served/Docs/c.txt", "gamma");
    home_.folder("Served/Archive");
  }

  // One V3 request as the phone sends it; a refused connection is the agent out of reach.
  Bytes exchangeV3(V3Route route, ByteView body) {
    // Held for the whole round trip, so requests from here and from change never overlap and
    // routes_ keeps the order of sending.
    std::lock_guard lock(sendLock_);
    // Noted before sending, so a request that never reaches the agent is counted by sentSince too.
    routes_.push_back(route);
    const auto sent = request(route, std::string(viewOf(body)));
    const auto answer = send(sent);
    // Status 0 means no HTTP answer came. The type matters: the resume test expects a URLError out
    // of the interrupted upload.
    if (answer.status == 0) throw URLError(URLErrorCode::cannotConnectToHost, "the agent cannot be reached");
    if (answer.status != 200) throw V3TransportError::httpStatus(answer.status);
    // The answer is opened against the very request it belongs to, which is why sent is kept;
    // other statuses have already thrown.
    return phone_.open(sent, bytesOf(answer.body), "application/json", 200, DirectTransportEnvelopeEncoding::json);
  }

  // Sends one sealed file-route request and decodes the opened answer as Result. It takes
  // sendLock_ itself, so a caller must not already hold that mutex.
  template <class Result>
  Result change(const std::string& method, const ItemID& itemID, const std::string& plaintext) {
    std::lock_guard lock(sendLock_);
    const std::string path = "items/" + DirectLanMutationClient::encodedPathSegment(itemID.rawValue());
    // The sequence number is taken under the lock and used up even when the send fails, so a later
    // request never repeats it.
    const auto sent = phone_.send(method, "/kestrova/v1/" + path, plaintext, nextSequence_++, SystemClock::shared().now(),
                                  !plaintext.empty(), true, "X-Kestrova-Envelope: 2");
    const auto answer = send(sent);
    if (answer.status == 0) throw URLError(URLErrorCode::cannotConnectToHost, "the agent cannot be reached");
    if (answer.status != 200) throw DirectLanMutationClientError::invalidHTTPStatus(answer.status, path);
    const Bytes opened = phone_.open(sent, bytesOf(answer.body), "application/json", 200, DirectTransportEnvelopeEncoding::json);
    return Json::decode<Result>(textOf(opened), directLanFileResultFormat());
  }

  // The engine keeps pointers back to this fixture, through the transport's lambda and
  // FileRouteMutations, so it must not outlive the test. The tests hold it in a local variable for
  // that reason.
  std::unique_ptr<V3ProviderEngine> makeEngine(bool withQueue) {
    V3ProviderEngine::Setup setup;
    setup.store = store_;
    setup.client = V3Client(std::make_shared<FunctionTransport>(
                                [this](V3Route route, ByteView body) { return exchangeV3(route, body); }),
                            "ios-test");
    setup.contentCacheDirectory = home_ / "phone" / "cache";
    // Without a queue a write to an unreachable agent throws, as the resume test expects; with one
    // it comes back as queuedOffline.
    if (withQueue) setup.offlineQueue = queue_;
    setup.conflicts = conflicts_;
    setup.itemMutations = std::make_shared<FileRouteMutations>(*this);
    setup.uploadSessions = sessions_;
    auto engine = std::make_unique<V3ProviderEngine>(std::move(setup));
    // The tests call helloWhenReady before makeEngine, so the agent is already answering at this
    // point.
    engine->ensureHello(true);
    return engine;
  }

  // The stored item of `name` under `folderID`, listing the folder through the engine first.
  ItemID listed(V3ProviderEngine& engine, const ItemID& folderID, const std::string& name) {
    // Fills store_ from the agent, which the lookup below then reads; it therefore needs a running
    // agent.
    v3clienttest::EngineWrites::listAll(engine, folderID);
    for (const auto& child : store_->children(folderID, std::nullopt, 1000)) {
      if (child.record.name == name) return child.record.itemID;
    }
    // Throwing ends the test here, instead of letting it write to a wrong or empty ID.
    throw std::runtime_error("no " + name + " in the store");
  }

  // Counts requests of one route from position `from`, a value taken earlier from sentSoFar: if
  // that returned 12, the first 12 entries are skipped.
  std::size_t sentSince(std::size_t from, V3Route route) {
    std::lock_guard lock(sendLock_);
    return static_cast<std::size_t>(std::count(routes_.begin() + static_cast<std::ptrdiff_t>(from), routes_.end(), route));
  }
  std::size_t sentSoFar() {
    std::lock_guard lock(sendLock_);
    return routes_.size();
  }

  fs::path phoneFile(const std::string& name, std::size_t size, std::uint8_t seed) {
    fs::create_directories(home_ / "phone");
    const Bytes bytes = v3clienttest::EngineWrites::patterned(size, seed);
    const auto path = home_ / "phone" / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::shared_ptr<SQLiteProviderLocalIndex> store_ = SQLiteProviderLocalIndex::inMemory(0);
  std::shared_ptr<v3clienttest::RecordingQueue> queue_ = std::make_shared<v3clienttest::RecordingQueue>();
  std::shared_ptr<v3clienttest::RecordingConflicts> conflicts_ = std::make_shared<v3clienttest::RecordingConflicts>();
  // Kept on disk below the test's home; home_ comes from the base class, so it is already built
  // when this initializer runs.
  std::shared_ptr<V3FileUploadSessionStore> sessions_ = std::make_shared<V3FileUploadSessionStore>(
      home_ / "phone" / "sessions", [] { return SystemClock::shared().now(); });
  // Guards routes_ and also keeps sends from overlapping.
  std::mutex sendLock_;
  std::vector<V3Route> routes_;
  std::optional<std::string> previousDataHome_;
};

TEST_F(EngineWithAgent, AReplacementCutByAKilledAgentResumesFromTheStoredRecordAfterItsRestart) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  auto engine = makeEngine(false);
  const ItemID root = ready->roots[0].rootItemID;
  const ItemID big = listed(*engine, root, "big.bin");
  constexpr std::int64_t size = 64 * 1024 * 1024;
  const auto source = phoneFile("big.bin", size, 5);

  bool killed = false;
  EXPECT_THROW(engine->replaceContents(big, source,
                                       [&](std::int64_t done, std::int64_t) {
                                         // The flag makes the kill happen once, at the first
                                         // progress report of 16 MiB or more, which leaves up to
                                         // 48 of the 64 MiB unsent.
                                         if (!killed && done >= 16 * 1024 * 1024) {
                                           killed = true;
                                           // SIGKILL cannot be handled, so the agent gets no
                                           // chance to tidy up or save anything on its way out.
                                           stopAgent(SIGKILL);
                                         }
                                       }),
               URLError);
  ASSERT_TRUE(killed);
  // Replacements are stored under "replace:" and the item's ID. The record must survive the failed
  // call, or the second attempt would have nothing to resume from.
  const auto record = sessions_->load("replace:" + big.rawValue());
  ASSERT_TRUE(record);
  EXPECT_GE(record->receivedBytes, 16 * 1024 * 1024);
  EXPECT_LT(record->receivedBytes, size);

  startAgent();
  ASSERT_TRUE(helloWhenReady()) << agentLog();
  // Taken after the restart, so the uploadStart of the first attempt is not counted below.
  const auto before = sentSoFar();
  std::vector<std::int64_t> progress;
  const auto outcome = engine->replaceContents(big, source, [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
  EXPECT_EQ(outcome.outcome, V3MutationOutcome::Case::applied);
  EXPECT_EQ(sentSince(before, V3Route::uploadStart), 0u) << "the agent's session went on";
  ASSERT_FALSE(progress.empty());
  // The first report must already stand at the stored count; an upload begun afresh would report a
  // smaller one.
  EXPECT_EQ(progress.front(), record->receivedBytes);
  // Hashing the whole file shows that the part received before the kill and the part sent
  // afterwards were joined correctly.
  EXPECT_EQ(DirectLanContentHash::sha256Hex(home_ / "Served" / "big.bin"), DirectLanContentHash::sha256Hex(source));
  EXPECT_FALSE(sessions_->load("replace:" + big.rawValue()));
}

TEST_F(EngineWithAgent, MovesAndDeletesLandOnDisk) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  auto engine = makeEngine(false);
  const ItemID root = ready->roots[0].rootItemID;
  const ItemID docs = listed(*engine, root, "Docs");
  const ItemID archive = listed(*engine, root, "Archive");
  const ItemID a = listed(*engine, docs, "a.txt");
  const ItemID b = listed(*engine, docs, "b.txt");

  // Changes folder and name in one call, so the checks cover both, along with the old path being
  // gone.
  const auto moved = engine->move(a, archive, "a moved.txt");
  ASSERT_TRUE(moved.item);
  EXPECT_EQ(moved.item->record.parentID, std::optional(archive));
  EXPECT_EQ(testing::readFile(home_ / "Served" / "Archive" / "a moved.txt"), "alpha");
  EXPECT_FALSE(fs::exists(home_ / "Served" / "Docs" / "a.txt"));

  EXPECT_EQ(engine->deleteItem(b), V3MutationOutcome::applied(std::nullopt));
  EXPECT_FALSE(fs::exists(home_ / "Served" / "Docs" / "b.txt"));
  // The engine must also drop the row from its own store, not just have the file removed on the
  // agent's side.
  EXPECT_FALSE(store_->item(b));
}

TEST_F(EngineWithAgent, ChangesQueuedWhileTheAgentWasStoppedAreReplayedAndAConcurrentEditEndsAsAConflict) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  auto engine = makeEngine(true);
  const ItemID root = ready->roots[0].rootItemID;
  // All the IDs are looked up while the agent still runs, since listing needs it; the changes
  // below then use them offline.
  const ItemID big = listed(*engine, root, "big.bin");
  const ItemID docs = listed(*engine, root, "Docs");
  const ItemID archive = listed(*engine, root, "Archive");
  const ItemID a = listed(*engine, docs, "a.txt");
  const ItemID b = listed(*engine, docs, "b.txt");
  const ItemID c = listed(*engine, docs, "c.txt");

  stopAgent(SIGTERM);
  const auto newBig = phoneFile("new-big.bin", 700'000, 3);
  EXPECT_EQ(engine->replaceContents(big, newBig).outcome, V3MutationOutcome::Case::queuedOffline);
  EXPECT_EQ(engine->move(a, archive, "a.txt").outcome, V3MutationOutcome::Case::queuedOffline);
  EXPECT_EQ(engine->deleteItem(b).outcome, V3MutationOutcome::Case::queuedOffline);
  // The fourth change queued, and the one made to collide with the edit below.
  EXPECT_EQ(engine->replaceContents(c, phoneFile("new-c.txt", 10, 4)).outcome, V3MutationOutcome::Case::queuedOffline);
  ASSERT_EQ(queue_->queued.size(), 4u);
  // Meanwhile someone edits c.txt on the computer itself.
  home_.write("Served/Docs/c.txt", "gamma, edited on the computer");

  startAgent();
  ASSERT_TRUE(helloWhenReady()) << agentLog();
  // The checks follow at once without waiting, so they rely on the replay being finished when this
  // call returns.
  engine->refreshInBackground();

  // The conflicting change must leave the queue as well, or it would be tried again.
  EXPECT_TRUE(queue_->queued.empty());
  EXPECT_EQ(DirectLanContentHash::sha256Hex(home_ / "Served" / "big.bin"), DirectLanContentHash::sha256Hex(newBig));
  EXPECT_EQ(testing::readFile(home_ / "Served" / "Archive" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(home_ / "Served" / "Docs" / "b.txt"));
  EXPECT_EQ(testing::readFile(home_ / "Served" / "Docs" / "c.txt"), "gamma, edited on the computer");
  const auto recorded = conflicts_->recorded();
  // One conflict for four queued changes: the other three must go through without leaving a
  // record.
  ASSERT_EQ(recorded.size(), 1u) << agentLog();
  EXPECT_EQ(recorded[0].itemID, c);
  EXPECT_EQ(recorded[0].operation, "modify");
  // The ID ends in op4, in line with c.txt's change being the fourth one queued.
  EXPECT_EQ(recorded[0].conflictID, std::optional<std::string>("offline:op4"));
  EXPECT_EQ(store_->item(c)->syncState, SyncState::conflicted);
}

}  // namespace
}  // namespace kestrova
