// The provider engine's writes against the agent's own executable, over the phone's own transports: a
// phone paired from a fresh invitation, uploads through the keep-alive transport sealed over the
// pinned HTTPS listener, moves and deletes through the direct-LAN item mutations and the app
// group's route executor, and changes queued while the agent was stopped replayed once it is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "core/files/DirectLanContentHash.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "phone/v3client/DirectLanV3ItemMutations.h"
#include "phone/v3client/V3FileUploadSessionStore.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/net/URLError.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"
#include "EngineWritesFixture.h"

namespace kestrova {
namespace v3_provider_engine_writes_with_agent_test {

namespace fs = std::filesystem;

// Passes every exchange to the phone's transport and notes its route, so a test can tell which
// requests a resumed upload sent.
class RouteNotingTransport final : public V3Transport {
 public:
  explicit RouteNotingTransport(std::shared_ptr<V3Transport> transport) : transport_(std::move(transport)) {}

  // The route is noted before the exchange, so a request that fails still counts. The lock is
  // released first, so a slow exchange holds up neither other exchanges nor the counting.
  Bytes exchange(V3Route route, ByteView body, std::stop_token stop) override {
    {
      std::lock_guard lock(lock_);
      routes_.push_back(route);
    }
    return transport_->exchange(route, body, stop);
  }
  // Gives a mark to pass to sentSince later. The list only grows, so an earlier mark stays within
  // range.
  std::size_t sentSoFar() const {
    std::lock_guard lock(lock_);
    return routes_.size();
  }
  std::size_t sentSince(std::size_t from, V3Route route) const {
    std::lock_guard lock(lock_);
    return static_cast<std::size_t>(std::count(routes_.begin() + static_cast<std::ptrdiff_t>(from), routes_.end(), route));
  }

 private:
  std::shared_ptr<V3Transport> transport_;
  mutable std::mutex lock_;
  std::vector<V3Route> routes_;
};

// Points XDG_DATA_HOME into the test's folder while it lives: the agent inherits it, so its Trash
// lies there and never in the user's, and so does the phone's shared request sequence store.
class DataHomeInFolder {
 public:
  explicit DataHomeInFolder(const fs::path& folder) {
    // Copied into a string because the pointer getenv returned may not survive the setenv that
    // follows.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previous_ = previous;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  // A variable that was unset before is removed again rather than left empty, so later tests in
  // the process see the environment as it was.
  ~DataHomeInFolder() {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // A copy would restore the variable a second time, possibly while the original is still meant to
  // be in force.
  DataHomeInFolder(const DataHomeInFolder&) = delete;
  DataHomeInFolder& operator=(const DataHomeInFolder&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A paired phone with two ways to the agent: a keep-alive transport for client requests and item
// mutations for moves and deletes. Member order matters: phoneHome must exist before dataHome
// points into it, and dataHome must be set before the agent starts and inherits it. Destruction
// runs the other way, so the agent goes before the variable is restored and the folder removed.
class V3ProviderEngineWritesWithAgentTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder phoneHome;
  DataHomeInFolder dataHome{phoneHome.folder("xdg-data")};
  testing::RunningAgent agent{[](const testing::TemporaryFolder& home) {
    home.write("Served/big.bin", "old contents");
    home.write("Served/Docs/a.txt", "alpha");
    home.write("Served/Docs/b.txt", "beta");
    home.write("Served/Docs/c.txt", "gamma");
    home.folder("Served/Archive");
    return std::vector<std::string>{};
  }};
  std::optional<testing::PairedPhone> phone;

  // The phone's app group, holding the pairing as the pairing flow stores it.
  UserDefaultsFolders appGroupFolders{phoneHome / "config", phoneHome / "data"};
  // SetUp writes the phone's private key here and the item mutations' config reader is given the
  // same store, which is how moves and deletes find the key.
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(phoneHome / "keys");
  ManualNetworkPathSource pathSource;
  // Held by the fixture because the route planner is handed *v3Routes, not a share in it. Declared
  // before transport, it is also destroyed after it.
  std::shared_ptr<OriginRouteManager> v3Routes;
  std::shared_ptr<DirectLanKeepAlivePool> pool = DirectLanKeepAlivePool::make();
  std::shared_ptr<RouteNotingTransport> transport;
  std::shared_ptr<DirectRouteBackgroundQueue> background = std::make_shared<DirectRouteBackgroundQueue>();
  std::shared_ptr<DirectLanV3ItemMutations> itemMutations;

  // The store, queue, conflicts and sessions are kept here and shared with the engine, so a test
  // can look at what the engine left in them.
  std::shared_ptr<SQLiteProviderLocalIndex> store = SQLiteProviderLocalIndex::inMemory(0);
  std::shared_ptr<v3clienttest::RecordingQueue> queue = std::make_shared<v3clienttest::RecordingQueue>();
  std::shared_ptr<v3clienttest::RecordingConflicts> conflicts = std::make_shared<v3clienttest::RecordingConflicts>();
  std::shared_ptr<V3FileUploadSessionStore> sessions =
      std::make_shared<V3FileUploadSessionStore>(phoneHome / "sessions", [] { return SystemClock::shared().now(); });
  // Filled by helloWhenReady; SetUp fails otherwise, so test bodies may dereference it.
  std::optional<V3Root> root;

  // A failed ASSERT here keeps the test body from running. The order is needed: pairing takes a
  // ready agent, and the pairing and key are stored before the item mutations are built over them.
  void SetUp() override {
    ASSERT_TRUE(agent.ready()) << agent.problem();
    phone.emplace(agent);
    ASSERT_TRUE(phone->paired()) << phone->problem();
    // Same scope and folders as the config reader below; a different one would leave the item
    // mutations without a pairing.
    phone->pairing().store(*OriginScope::legacy().defaults(appGroupFolders));
    DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service),
                             std::string(DirectLanPrivateKeyStore::clientPrivateKeyAccount))
        .writePrivateKeyRawRepresentation(phone->key().rawRepresentation());
    pathSource.set(true, "wifi-1", false, false);

    // Both transports number their requests from the process's one sequence store, as on the phone.
    const std::shared_ptr<DirectPairedRequestSequencing> sequence(&DirectPairedRequestSequenceStore::shared(),
                                                                  [](DirectPairedRequestSequencing*) {});
    // The keep-alive transport over the agent's pinned LAN address only, its probe answering at once
    // so that an exchange cut by the agent's end fails with the exchange's own error.
    v3Routes = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    transport = std::make_shared<RouteNotingTransport>(std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(
                           std::vector<V3RouteCandidate>{V3RouteCandidate{V3RouteKind::lan, phone->endpointConfig()}}),
                       *v3Routes),
        std::make_shared<V3NetworkHTTPExecutor>(*pool), sequence));

    DirectLanAppGroupRouteExecutor::Options options;
    // A second manager with its own cache and a real TCP probe, so a route found for moves and
    // deletes is not shared with the keep-alive transport, whose probe says yes to everything.
    options.manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                           DirectTCPReachabilityProbe::racingProbe);
    options.background = background;
    options.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    options.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    itemMutations = std::make_shared<DirectLanV3ItemMutations>(
        DirectLanAppGroupConfigReader::forScope(OriginScope::legacy(), keyStore, appGroupFolders), options);
    ASSERT_TRUE(helloWhenReady()) << agent.log();
  }
  // Runs while the members still exist, so work the item mutations put in the background ends
  // before the fixture is taken apart.
  void TearDown() override { background->drain(); }

  // Asks until the agent's index is ready and serves its one root.
  bool helloWhenReady() {
    // Goes through the noting transport too, so its hellos are in the list; take a sentSoFar mark
    // after this call.
    const V3Client client(transport, "ios-test");
    return testing::eventually(
        [&] {
          // An agent still starting up may refuse the connection, so an exception means try again,
          // not failure.
          try {
            const auto hello = client.hello();
            if (hello.index.state != V3IndexState::ready || hello.roots.size() != 1) return false;
            root = hello.roots.front();
            return true;
          } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
          }
        },
        std::chrono::seconds(120));
  }

  std::unique_ptr<V3ProviderEngine> makeEngine(bool withQueue) {
    V3ProviderEngine::Setup setup;
    setup.store = store;
    setup.client = V3Client(transport, "ios-test");
    setup.contentCacheDirectory = phoneHome / "cache";
    // Without a queue an unreachable agent surfaces as an error from the call; with one the change
    // is kept and reported as queuedOffline.
    if (withQueue) setup.offlineQueue = queue;
    setup.conflicts = conflicts;
    setup.itemMutations = itemMutations;
    setup.uploadSessions = sessions;
    auto engine = std::make_unique<V3ProviderEngine>(std::move(setup));
    engine->ensureHello(true);
    return engine;
  }

  // The stored item of `name` under `folderID`, listing the folder through the engine first.
  ItemID listed(V3ProviderEngine& engine, const ItemID& folderID, const std::string& name) {
    v3clienttest::EngineWrites::listAll(engine, folderID);
    for (const auto& child : store->children(folderID, std::nullopt, 1000)) {
      if (child.record.name == name) return child.record.itemID;
    }
    // Thrown because there is no ID to return and gtest's ASSERT macros work only in void
    // functions; the exception fails the test.
    throw std::runtime_error("no " + name + " in the store");
  }

  fs::path served(const fs::path& relative) const { return agent.home() / "Served" / relative; }

  fs::path phoneFile(const std::string& name, std::size_t size, std::uint8_t seed) {
    const Bytes bytes = v3clienttest::EngineWrites::patterned(size, seed);
    const auto path = phoneHome.folder("files") / name;
    // The stream is a temporary, closed at the end of this statement, so the file is flushed
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

TEST_F(V3ProviderEngineWritesWithAgentTest, AReplacementCutByAKilledAgentResumesFromTheStoredRecordAfterItsRestart) {
  // No queue, so the cut shows as the URLError expected below instead of a queued change.
  auto engine = makeEngine(false);
  const ItemID big = listed(*engine, root->rootItemID, "big.bin");
  // 67'108'864 bytes, four times the count at which the agent is killed, which leaves plenty still
  // to send.
  constexpr std::int64_t size = 64 * 1024 * 1024;
  const auto source = phoneFile("big.bin", size, 5);

  bool killed = false;
  EXPECT_THROW(engine->replaceContents(big, source,
                                       [&](std::int64_t done, std::int64_t) {
                                         // The flag keeps a further progress report from killing
                                         // the agent again, and proves afterwards that the error
                                         // came after the kill.
                                         if (!killed && done >= 16 * 1024 * 1024) {
                                           killed = true;
                                           agent.kill();
                                         }
                                       }),
               URLError);
  ASSERT_TRUE(killed);
  const auto record = sessions->load("replace:" + big.rawValue());
  ASSERT_TRUE(record);
  // The kill waited for 16'777'216 confirmed bytes, so the record holds at least that; it must
  // hold less than the whole file or there would be nothing to resume.
  EXPECT_GE(record->receivedBytes, 16 * 1024 * 1024);
  EXPECT_LT(record->receivedBytes, size);

  ASSERT_TRUE(agent.restart()) << agent.problem();
  ASSERT_TRUE(helloWhenReady()) << agent.log();
  // Marked after the restart and its hellos, so the count below concerns the resumed call alone.
  const auto before = transport->sentSoFar();
  std::vector<std::int64_t> progress;
  const auto outcome = engine->replaceContents(big, source, [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
  EXPECT_EQ(outcome.outcome, V3MutationOutcome::Case::applied);
  EXPECT_EQ(transport->sentSince(before, V3Route::uploadStart), 0u) << "the agent's session went on";
  ASSERT_FALSE(progress.empty());
  // The record was loaded before the restart, so this shows the agent and the phone still agree on
  // the count reached before the kill.
  EXPECT_EQ(progress.front(), record->receivedBytes);
  EXPECT_EQ(DirectLanContentHash::sha256Hex(served("big.bin")), DirectLanContentHash::sha256Hex(source));
  EXPECT_FALSE(sessions->load("replace:" + big.rawValue()));
}

TEST_F(V3ProviderEngineWritesWithAgentTest, MovesAndDeletesLandOnDisk) {
  auto engine = makeEngine(false);
  const ItemID docs = listed(*engine, root->rootItemID, "Docs");
  const ItemID archive = listed(*engine, root->rootItemID, "Archive");
  const ItemID a = listed(*engine, docs, "a.txt");
  const ItemID b = listed(*engine, docs, "b.txt");

  // Moves and renames in a single call, so the new folder and the new name must both show on disk.
  const auto moved = engine->move(a, archive, "a moved.txt");
  ASSERT_TRUE(moved.item);
  EXPECT_EQ(moved.item->record.parentID, std::optional(archive));
  // Read without waiting: once the engine reports the change applied, it must already be on disk.
  EXPECT_EQ(testing::readFile(served("Archive/a moved.txt")), "alpha");
  EXPECT_FALSE(fs::exists(served("Docs/a.txt")));

  // A delete has no item to hand back, hence the empty applied outcome; the store must have
  // dropped the item as well.
  EXPECT_EQ(engine->deleteItem(b), V3MutationOutcome::applied(std::nullopt));
  EXPECT_FALSE(fs::exists(served("Docs/b.txt")));
  EXPECT_FALSE(store->item(b));
}

TEST_F(V3ProviderEngineWritesWithAgentTest, ChangesQueuedWhileTheAgentWasStoppedAreReplayedAndAConcurrentEditEndsAsAConflict) {
  auto engine = makeEngine(true);
  // The IDs are collected while the agent is up, since listing needs it. This also gives the store
  // the c.txt from before the edit, which the replay later collides with.
  const ItemID big = listed(*engine, root->rootItemID, "big.bin");
  const ItemID docs = listed(*engine, root->rootItemID, "Docs");
  const ItemID archive = listed(*engine, root->rootItemID, "Archive");
  const ItemID a = listed(*engine, docs, "a.txt");
  const ItemID b = listed(*engine, docs, "b.txt");
  const ItemID c = listed(*engine, docs, "c.txt");

  const auto newBig = phoneFile("new-big.bin", 700'000, 3);
  // The callback runs while the agent is down. It uses EXPECT, and the queue's size is asserted
  // after the restart, before anything is replayed.
  ASSERT_TRUE(agent.restart([&] {
    EXPECT_EQ(engine->replaceContents(big, newBig).outcome, V3MutationOutcome::Case::queuedOffline);
    EXPECT_EQ(engine->move(a, archive, "a.txt").outcome, V3MutationOutcome::Case::queuedOffline);
    EXPECT_EQ(engine->deleteItem(b).outcome, V3MutationOutcome::Case::queuedOffline);
    EXPECT_EQ(engine->replaceContents(c, phoneFile("new-c.txt", 10, 4)).outcome, V3MutationOutcome::Case::queuedOffline);
    // Meanwhile someone edits c.txt on the computer itself.
    agent.home().write("Served/Docs/c.txt", "gamma, edited on the computer");
  })) << agent.problem();
  ASSERT_EQ(queue->queued.size(), 4u);
  ASSERT_TRUE(helloWhenReady()) << agent.log();
  // The replay is finished when this returns, so the checks below need no waiting.
  engine->refreshInBackground();

  // The conflicting change leaves the queue too; it is not kept for another try.
  EXPECT_TRUE(queue->queued.empty());
  EXPECT_EQ(DirectLanContentHash::sha256Hex(served("big.bin")), DirectLanContentHash::sha256Hex(newBig));
  EXPECT_EQ(testing::readFile(served("Archive/a.txt")), "alpha");
  EXPECT_FALSE(fs::exists(served("Docs/b.txt")));
  // The computer's edit stands, and the phone's ten bytes are not written over it.
  EXPECT_EQ(testing::readFile(served("Docs/c.txt")), "gamma, edited on the computer");
  const auto recorded = conflicts->recorded();
  ASSERT_EQ(recorded.size(), 1u) << agent.log();
  EXPECT_EQ(recorded[0].itemID, c);
  EXPECT_EQ(recorded[0].operation, "modify");
  // The replacement of c.txt was the fourth change queued, which is the op4 in this ID.
  EXPECT_EQ(recorded[0].conflictID, std::optional<std::string>("offline:op4"));
  // The item stays in the store, marked, rather than being removed or shown as in step.
  EXPECT_EQ(store->item(c)->syncState, SyncState::conflicted);
}

}  // namespace v3_provider_engine_writes_with_agent_test
}  // namespace kestrova
