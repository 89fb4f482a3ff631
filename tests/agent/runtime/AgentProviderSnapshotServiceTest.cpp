#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "RuntimeTestSupport.h"
#include "agent/runtime/AgentError.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  TemporaryFolder home;
  FakeClock clock{*dates::parseISO8601("2026-01-05T08:00:00Z")};
  FakeSleeper sleeper{clock};
  std::vector<std::string> logged;
  AgentLogLimiter logger{60, [this](const std::string& line) { logged.push_back(line); }};

  fs::path root() const { return home / "served"; }
  fs::path state() const { return root() / "Agent"; }  // the state folder inside the served root

  AgentConfiguration configuration() const {
    return AgentConfiguration::parse({"--state-dir", state().string(), "--root", root().string(), "--roots-file",
                                      (home / "support/roots.json").string()},
                                     AgentConfiguration::Defaults{home / "support", DeviceID("mac-test")});
  }
};

TEST(AgentProviderSnapshotService, TicksScanFullyFirstThenPatchTheChangedPaths) {
  Fixture fixture;
  fs::create_directories(fixture.root() / "docs");
  std::ofstream(fixture.root() / "docs/a.txt") << "a";
  const auto service = std::make_shared<AgentProviderSnapshotService>(fixture.configuration(), fixture.logger, fixture.clock);
  AgentRuntimeEnvironment environment;
  environment.clock = &fixture.clock;
  environment.sleeper = &fixture.sleeper;
  environment.freeBytesProvider = [](const fs::path&) { return std::optional<std::int64_t>(50'000'000'000); };
  environment.services.snapshots = service;
  AgentRuntime runtime(fixture.configuration(), fixture.logger, std::move(environment));

  runtime.tick(false, std::nullopt, false);
  const fs::path snapshotFolder = fixture.state() / "ProviderSnapshot";
  ASSERT_TRUE(fs::exists(snapshotFolder / "provider-snapshot.json"));
  ASSERT_TRUE(fs::exists(fixture.state() / "item-identities.json"));
  EXPECT_EQ(runtime.lastScanAt(), fixture.clock.now());  // a completed full scan restarts the hourly wait
  // root, docs, a.txt, and the state folder inside the root: Agent, ProviderSnapshot, contents
  EXPECT_EQ(service->snapshotCache()->current()->snapshot.items.size(), 6u);

  fixture.clock.advance(std::chrono::seconds(30));
  std::ofstream(fixture.root() / "docs/b.txt") << "b";
  AgentFileEventBatch batch;
  batch.paths = {(fixture.root() / "docs/b.txt").string(), (fixture.state() / "status.json").string()};
  runtime.tick(false, batch, false);
  const std::string status = readFile(fixture.state() / "status.json");
  EXPECT_NE(status.find(R"("kind" : "partial")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("changedPathCount" : 2)"), std::string::npos) << status;
  EXPECT_EQ(runtime.lastScanAt(), fixture.clock.now() - std::chrono::seconds(30));
  const auto current = service->snapshotCache()->current();
  EXPECT_EQ(current->snapshot.items.size(), 7u);  // b.txt added; the state paths were not relisted
  EXPECT_EQ(service->snapshotCache()->loads(), 0);  // every read came from the export's own writes
}

TEST(AgentProviderSnapshotService, OwnsItsStateFoldersButNotTheirNamesakes) {
  Fixture fixture;
  const AgentProviderSnapshotService service(fixture.configuration(), fixture.logger, fixture.clock);
  const std::string state = fixture.state().string();
  struct Case {
    std::string path;
    bool owned;
  };
  const Case cases[] = {
      {state, true},
      {state + "/", true},
      {state + "/status.json", true},
      {state + "/ProviderSnapshot/contents/x.bin", true},
      {state + "/../Agent/heartbeat.jsonl", true},
      {state + "2", false},
      {state + "2/file", false},
      {fixture.root().string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(service.isAgentOwnedPath(c.path), c.owned) << c.path;
}

TEST(AgentProviderSnapshotService, ASecondConcurrentExportIsRefused) {
  Fixture fixture;
  fs::create_directories(fixture.root());
  AgentProviderSnapshotService service(fixture.configuration(), fixture.logger, fixture.clock);
  const std::vector<std::string> roots{fixture.root().string()};

  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    ProviderSnapshotAccessCoordinator::withLock([&] {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  auto first = std::async(std::launch::async, [&] { return service.exportProviderSnapshot(roots, fixture.clock.now(), std::nullopt); });
  // The first export claims the process-wide flag before it waits for the lock; give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = std::async(std::launch::async, [&] {
    AgentProviderSnapshotService other(fixture.configuration(), fixture.logger, fixture.clock);
    return other.exportProviderSnapshot(roots, fixture.clock.now(), std::nullopt);
  });
  std::optional<AgentError> refused;
  if (second.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    try {
      second.get();
    } catch (const AgentError& error) {
      refused = error;
    }
  }
  release.set_value();
  holder.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->errorCase(), AgentError::Case::snapshotScanInProgress);
  EXPECT_STREQ(refused->what(), "Snapshot scan is already in progress");
  EXPECT_TRUE(first.get().has_value());
}

TEST(AgentProviderSnapshotService, SkippedItemsAreLoggedOnlyWhenTheyChange) {
  ProviderSnapshot snapshot;
  snapshot.skippedItems = std::vector<ProviderSnapshotSkippedItem>{
      {RootID("root-1"), "a/link", ProviderSnapshotSkippedItem::Reason::symbolicLink, std::nullopt},
      {RootID("root-1"), "b/secret", ProviderSnapshotSkippedItem::Reason::unreadableAttributes, "POSIX 13"},
      {RootID("root-1"), "c/other", ProviderSnapshotSkippedItem::Reason::symbolicLink, std::nullopt},
  };
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(snapshot, std::nullopt, 2),
            "snapshot skipped 3 items (symbolicLink=2 unreadableAttributes=1): a/link [symbolicLink], "
            "b/secret [unreadableAttributes: POSIX 13] (+1 more)");
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(snapshot, snapshot, 10), std::nullopt);
  EXPECT_EQ(AgentProviderSnapshotService::skippedItemsLogMessage(ProviderSnapshot{}, std::nullopt, 10), std::nullopt);
}

}  // namespace
}  // namespace kestrova::testing
