// The provider engine against the agent's own executable: a phone paired from a fresh invitation,
// V3 requests sealed and signed over the pinned HTTPS listener, the agent's folder index over a
// served tree on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/store/ProviderStatusFile.h"
#include "phone/store/ProviderStatusFileSink.h"
#include "phone/store/SQLiteProviderLocalIndex.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace v3_provider_engine_with_agent_test {

namespace fs = std::filesystem;

// (item, parent, name) of every item below a folder.
using Tree = std::set<std::tuple<std::string, std::string, std::string>>;

std::shared_ptr<ProviderLocalIndex> storeOfKind(bool sqlite) {
  if (sqlite) return std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0));
  return std::make_shared<InMemoryProviderLocalIndex>();
}

// Every child of a folder as the agent lists it, in its order.
std::vector<V3ItemRecord> agentListing(const V3Client& client, const ItemID& folderID) {
  std::vector<V3ItemRecord> children;
  std::optional<V3Cursor> cursor;
  do {
    auto page = client.list(folderID, cursor, 1000);
    children.insert(children.end(), page.items.begin(), page.items.end());
    cursor = page.nextCursor;
  } while (cursor);
  return children;
}

Tree agentTree(const V3Client& client, const ItemID& folderID) {
  Tree tree;
  for (const auto& child : agentListing(client, folderID)) {
    tree.emplace(child.itemID.rawValue(), folderID.rawValue(), child.name);
    if (child.kind != V3ItemKind::file) tree.merge(agentTree(client, child.itemID));
  }
  return tree;
}

Tree storeTree(const ProviderLocalIndex& store, const ItemID& folderID) {
  Tree tree;
  for (const auto& child : store.children(folderID, std::nullopt, 100000)) {
    tree.emplace(child.record.itemID.rawValue(), folderID.rawValue(), child.record.name);
    if (child.record.kind != V3ItemKind::file) tree.merge(storeTree(store, child.record.itemID));
  }
  return tree;
}

// The items of the store's working set that neither are the root's folder nor lie below it.
std::vector<std::string> outsideTheRoot(const ProviderLocalIndex& store, const ItemID& rootItemID) {
  std::set<std::string> below;
  for (const auto& entry : storeTree(store, rootItemID)) below.insert(std::get<0>(entry));
  std::vector<std::string> outside;
  for (const auto& item : store.workingSet(std::nullopt, 100000)) {
    const std::string itemID = item.record.itemID.rawValue();
    if (item.record.itemID != rootItemID && !below.contains(itemID)) outside.push_back(item.record.name);
  }
  return outside;
}

// Every host page of a container, in order.
std::vector<ProviderLocalItem> enumerateAll(V3ProviderEngine& engine, const V3EngineContainer& container,
                                            std::int64_t pageSize) {
  std::vector<ProviderLocalItem> items;
  std::optional<V3PageToken> token = V3PageToken::first();
  while (token) {
    auto page = engine.enumerate(container, *token, pageSize);
    items.insert(items.end(), page.items.begin(), page.items.end());
    token = page.nextPage;
  }
  return items;
}

// Lists every folder below the top level through the engine, as a host opening each one would.
void enumerateTree(V3ProviderEngine& engine, const V3EngineContainer& container) {
  for (const auto& item : enumerateAll(engine, container, 200)) {
    if (item.record.kind != V3ItemKind::file) enumerateTree(engine, V3EngineContainer::folder(item.record.itemID));
  }
}

// The agent, a paired phone and a client over the sealed transport, once the agent's index is
// ready and serves its one root.
struct PairedWithAgent {
  testing::RunningAgent agent;
  std::optional<testing::PairedPhone> phone;
  ManualNetworkPathSource path;
  std::optional<OriginRouteManager> routes;
  std::shared_ptr<DirectLanKeepAlivePool> pool = DirectLanKeepAlivePool::make();
  std::optional<V3Client> client;
  std::optional<V3Root> root;
  std::string problem;
  std::string lastFailure;  // of the last hello that failed

  explicit PairedWithAgent(const std::function<void(const fs::path& served)>& fill)
      : agent([&](const testing::TemporaryFolder& home) {
          fill(home.folder("Served"));
          return std::vector<std::string>{};
        }) {
    if (!agent.ready()) {
      problem = agent.problem();
      return;
    }
    phone.emplace(agent);
    if (!phone->paired()) {
      problem = phone->problem();
      return;
    }
    // The phone's own V3 transport over the agent's pinned LAN address only.
    path.set(true, "wifi-1", false, false);
    routes.emplace(std::make_shared<OriginRouteCache>(), path,
                   [](const std::string&, double, std::stop_token) { return true; });
    client.emplace(std::make_shared<V3KeepAliveTransport>(
                       V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                                          V3RouteCandidate{V3RouteKind::lan, phone->endpointConfig()}}),
                                      *routes),
                       std::make_shared<V3NetworkHTTPExecutor>(*pool),
                       std::make_shared<DirectPairedRequestInMemorySequence>()),
                   "ios-test");
    if (!awaitReadyIndex()) problem = "the agent's index did not become ready (" + lastFailure + "):\n" + agent.log();
  }

  bool ready() const { return problem.empty(); }

  bool awaitReadyIndex() {
    return testing::eventually(
        [&] {
          try {
            const auto hello = client->hello();
            if (hello.index.state != V3IndexState::ready || hello.roots.size() != 1) return false;
            root = hello.roots.front();
            return true;
          } catch (const std::exception& error) {
            lastFailure = error.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
          }
        },
        std::chrono::seconds(120));
  }

  std::unique_ptr<V3ProviderEngine> engineOver(std::shared_ptr<ProviderLocalIndex> store,
                                               std::shared_ptr<V3ProviderStatusSink> statusSink = nullptr) {
    V3ProviderEngine::Setup setup;
    setup.store = std::move(store);
    setup.client = *client;
    setup.statusSink = std::move(statusSink);
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
};

constexpr int kLargeFolderSize = 10000;

TEST(V3ProviderEngineWithAgent, HostPagesOfAServedFolderOfTenThousandItemsGiveExactlyTheAgentsListing) {
  PairedWithAgent paired([](const fs::path& served) {
    fs::create_directories(served / "Large");
    for (int number = 0; number < kLargeFolderSize; ++number) {
      char name[32];
      std::snprintf(name, sizeof name, "item %05d.txt", number);
      std::FILE* file = std::fopen((served / "Large" / name).c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
    }
  });
  ASSERT_TRUE(paired.ready()) << paired.problem;

  std::optional<ItemID> largeID;
  for (const auto& child : agentListing(*paired.client, paired.root->rootItemID)) {
    if (child.name == "Large") largeID = child.itemID;
  }
  ASSERT_TRUE(largeID);
  std::vector<std::string> expected;
  ASSERT_TRUE(testing::eventually(
      [&] {
        expected.clear();
        for (const auto& child : agentListing(*paired.client, *largeID)) expected.push_back(child.itemID.rawValue());
        return expected.size() == static_cast<std::size_t>(kLargeFolderSize);
      },
      std::chrono::seconds(60)))
      << expected.size() << " items listed";

  for (const bool sqlite : {true, false}) {
    SCOPED_TRACE(sqlite ? "SQLite" : "InMemory");
    auto engine = paired.engineOver(storeOfKind(sqlite));
    // The top level is the single root's folder.
    const auto top = enumerateAll(*engine, V3EngineContainer::root(), 200);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].record.itemID, *largeID);
    // First from the agent, then from the store alone.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> seen;
      for (const auto& item : enumerateAll(*engine, V3EngineContainer::folder(*largeID), 200)) {
        seen.push_back(item.record.itemID.rawValue());
      }
      EXPECT_EQ(seen, expected) << "pass " << pass;
    }
  }
}

TEST(V3ProviderEngineWithAgent, PullsBringChangesOnDiskAndARebuiltIndexIntoTheStore) {
  fs::path servedFolder;
  PairedWithAgent paired([&](const fs::path& served) {
    servedFolder = served;
    fs::create_directories(served / "Docs");
    fs::create_directories(served / "Other");
    for (const char* name : {"Docs/a.txt", "Docs/b.txt", "top.txt"}) {
      std::FILE* file = std::fopen((served / name).c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fputs(name, file);
      std::fclose(file);
    }
  });
  ASSERT_TRUE(paired.ready()) << paired.problem;
  const testing::TemporaryFolder container;
  auto store = std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0));
  auto engine = paired.engineOver(store, std::make_shared<ProviderStatusFileSink>(container.path()));
  enumerateTree(*engine, V3EngineContainer::root());
  ASSERT_EQ(storeTree(*store, paired.root->rootItemID), agentTree(*paired.client, paired.root->rootItemID));

  // What the host sees after pulls: the store holds exactly the agent's tree, with the changes.
  const auto converged = [&](const std::set<std::string>& names) {
    std::string seen;
    const bool done = testing::eventually(
        [&] {
          const auto outcome = engine->pull(true);
          if (outcome.outcome != V3PullOutcome::Case::pulled) return false;
          const auto expected = agentTree(*paired.client, paired.root->rootItemID);
          const auto held = storeTree(*store, paired.root->rootItemID);
          std::set<std::string> heldNames;
          for (const auto& entry : held) heldNames.insert(std::get<2>(entry));
          seen.clear();
          for (const auto& name : heldNames) seen += name + " ";
          if (held == expected && heldNames == names) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return false;
        },
        std::chrono::seconds(60));
    return done ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "store holds: " << seen;
  };

  fs::rename(servedFolder / "Docs" / "a.txt", servedFolder / "Other" / "a.txt");
  fs::remove(servedFolder / "top.txt");
  std::FILE* created = std::fopen((servedFolder / "Docs" / "c.txt").c_str(), "w");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  EXPECT_TRUE(converged({"Docs", "Other", "a.txt", "b.txt", "c.txt"})) << paired.agent.log();

  const auto published = ProviderStatusFile::read(container.path());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->lastPullError, std::nullopt);
  EXPECT_TRUE(published->lastPullAt.has_value());
  const auto anchor = store->serverAnchor();
  ASSERT_TRUE(anchor);
  EXPECT_EQ(published->serverAnchor, anchor->epoch + ":" + std::to_string(anchor->seq));
  EXPECT_EQ(published->knownItemCount, engine->status().knownItemCount);

  // A rebuilt index starts a new journal: the next pull meets a reset and must still converge.
  const std::string epochBefore = anchor->epoch;
  ASSERT_TRUE(paired.agent.restart([&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(paired.agent.stateFolder() / (std::string("index.sqlite") + suffix));
    std::FILE* file = std::fopen((servedFolder / "Other" / "after-rebuild.txt").c_str(), "w");
    if (file != nullptr) std::fclose(file);
  })) << paired.agent.problem();
  ASSERT_TRUE(paired.awaitReadyIndex()) << paired.agent.log();
  ASSERT_NE(paired.client->hello().epoch, epochBefore);

  bool sawReset = false;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto outcome = engine->pull(true);
        sawReset = sawReset || (outcome.outcome == V3PullOutcome::Case::pulled && outcome.reset);
        return sawReset;
      },
      std::chrono::seconds(30)));
  // The host lists what its working set signal told it to look at again.
  enumerateTree(*engine, V3EngineContainer::root());
  EXPECT_TRUE(converged({"Docs", "Other", "a.txt", "b.txt", "c.txt", "after-rebuild.txt"})) << paired.agent.log();
  // Nothing of the index before the rebuild is left behind.
  EXPECT_EQ(outsideTheRoot(*store, paired.root->rootItemID), std::vector<std::string>{});
  EXPECT_EQ(store->serverAnchor()->epoch, paired.client->hello().epoch);
  const auto afterReset = ProviderStatusFile::read(container.path());
  ASSERT_TRUE(afterReset);
  EXPECT_EQ(afterReset->lastPullError, std::nullopt);
  EXPECT_EQ(afterReset->serverAnchor, store->serverAnchor()->epoch + ":" + std::to_string(store->serverAnchor()->seq));
}

// A file of several chunks created through the phone's own transport, where each chunk goes out
// behind the one in flight: the agent ends up with exactly the file's bytes.
TEST(V3ProviderEngineWithAgent, AFileOfSeveralChunksSentBehindEachOtherArrivesWhole) {
  fs::path servedFolder;
  PairedWithAgent paired([&](const fs::path& served) { servedFolder = served; });
  ASSERT_TRUE(paired.ready()) << paired.problem;
  auto engine = paired.engineOver(std::shared_ptr<ProviderLocalIndex>(SQLiteProviderLocalIndex::inMemory(0)));
  engine->ensureHello(true);
  std::string contents(5 * 524'288 + 1'000, '\0');
  for (std::size_t index = 0; index < contents.size(); ++index) contents[index] = static_cast<char>(index * 7 % 251);
  const testing::TemporaryFolder local;
  const fs::path source = local.write("source.bin", contents);
  std::vector<std::int64_t> confirmed;
  engine->create(paired.root->rootItemID, "uploaded.bin", V3ItemKind::file, std::optional(source),
                 [&](std::int64_t done, std::int64_t) { confirmed.push_back(done); });
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(servedFolder / "uploaded.bin") == contents; }));
  // Every chunk confirmed in turn: 0, the five whole chunks, the remainder, then the commit.
  EXPECT_EQ(confirmed, (std::vector<std::int64_t>{0, 524'288, 1'048'576, 1'572'864, 2'097'152, 2'621'440, 2'622'440,
                                                  2'622'440}));
}

}  // namespace v3_provider_engine_with_agent_test
}  // namespace kestrova
