/*
 * Checks the change feed and the snapshot refresh of LanSnapshotRoutes on real files in a
 * temporary folder. The fixture writes an empty provider snapshot, and options() ties the routes
 * to that folder, to a fake clock and to the status cache the tests look into. The feed tests go
 * from the since value in the query to a payload or an error. The refresh tests supply an export
 * function, or none, and check whether its counts reached the shared cache. Failures leave the
 * routes as exceptions, so turning them into HTTP answers is left to the caller.
 */
#include "agent/server/LanSnapshotRoutes.h"

#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"
#include "LanStatusTestSupport.h"
#include "agent/common/AgentError.h"
#include "agent/server/LanAPISnapshotRefreshPayload.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {
namespace lan_snapshot_routes_test {

using testing::agentStatusForLan;
using testing::TemporaryFolder;

HTTPRequest getChanges(std::string_view target) { return HTTPRequest::parse("GET " + std::string(target) + " HTTP/1.1"); }

struct SnapshotRoutes : ::testing::Test {
  TemporaryFolder folder;
  // Members are initialised in the order they are declared. This one needs folder, and statusFacts
  // needs both, so the order must stay.
  std::filesystem::path snapshotDirectory = folder / "ProviderSnapshot";
  std::shared_ptr<LanStatusSnapshotCache> statusFacts =
      std::make_shared<LanStatusSnapshotCache>(folder / "status.json", snapshotDirectory);
  FakeClock clock{dates::fromWholeSeconds(1'700'002'000)};
  int refreshes = 0;

  // The change feed throws without this file. No status.json is written, so a test that needs one
  // writes it itself.
  SnapshotRoutes() {
    ProviderSnapshot::make(dates::fromWholeSeconds(1'700'000'000), {}, {}, 0, 0, std::nullopt).write(snapshotDirectory);
  }

  // The result points at the fixture's clock, so routes built from it must not outlive the
  // fixture. Without an argument there is no export to run.
  LanSnapshotRoutesOptions options(std::function<ProviderSnapshotStatus()> refresh = {}) {
    LanSnapshotRoutesOptions options;
    options.snapshotCache = std::make_shared<ProviderSnapshotCache>(snapshotDirectory);
    options.syncOperationQueueFile = folder / "sync-operations.jsonl";
    options.refreshSnapshot = std::move(refresh);
    options.statusFacts = statusFacts;
    options.clock = &clock;
    return options;
  }
};

TEST_F(SnapshotRoutes, ChangeFeedPassesSinceThrough) {
  LanSnapshotRoutes routes(options());
  struct Case {
    const char* target;
    const char* mode;
    std::int64_t since;
    bool resetRequired;
  };
  // A missing and an empty since both start from a snapshot, while an explicit 0 is a real anchor
  // and gets the journal. Since 12 lies past the end of the empty journal, it falls back to the
  // snapshot, and the payload repeats the 12 and asks for a reset.
  const Case cases[] = {
      {"/kestrova/v2/changes", "snapshot-bootstrap", 0, false},
      {"/kestrova/v2/changes?since=", "snapshot-bootstrap", 0, false},
      {"/kestrova/v2/changes?since=0", "journal", 0, false},
      {"/kestrova/v2/changes?since=12", "snapshot-bootstrap", 12, true},  // beyond the journal
  };
  for (const auto& c : cases) {
    const auto payload = routes.changesV2Payload(getChanges(c.target));
    EXPECT_EQ(payload.mode, c.mode) << c.target;
    EXPECT_EQ(payload.since, c.since) << c.target;
    EXPECT_EQ(payload.resetRequired, c.resetRequired) << c.target;
    EXPECT_TRUE(payload.journalBacked) << c.target;
  }

  const auto answer = routes.changesV2Response(getChanges("/kestrova/v2/changes"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/json");
  // The expected payload comes from a second call, so the payload has to be the same for equal
  // requests.
  EXPECT_EQ(Json::decode<DirectLanChangesV2Payload>(textOf(answer.body), lanJSONResponseFormat()),
            routes.changesV2Payload(getChanges("/kestrova/v2/changes")));
}

TEST_F(SnapshotRoutes, AnUnreadableSinceIsTheClientsMistake) {
  LanSnapshotRoutes routes(options());
  // The second value is all digits but too large for a signed 64-bit number, so it tests overflow
  // where the first tests syntax. Both get the same 400.
  for (const char* since : {"abc", "99999999999999999999"}) {
    try {
      routes.changesV2Response(getChanges(std::string("/kestrova/v2/changes?since=") + since));
      ADD_FAILURE() << since << " was accepted";
    } catch (const LanFileAPIServerRouteError& failure) {
      EXPECT_EQ(failure.status(), 400);
      EXPECT_EQ(failure.message(), std::string("invalid since anchor: ") + since);
    }
  }
}

TEST_F(SnapshotRoutes, ChangeFeedFailsWhenTheSnapshotCannotBeLoaded) {
  // Removed before the routes and their snapshot cache are made, so no loaded copy can hide the
  // loss.
  std::filesystem::remove(snapshotDirectory / "provider-snapshot.json");
  LanSnapshotRoutes routes(options());
  EXPECT_THROW(routes.changesV2Response(getChanges("/kestrova/v2/changes")), std::system_error);
}

TEST_F(SnapshotRoutes, RefreshRunsOneExportAndTheStatusShowsItsCounts) {
  // The cache is first filled with 7 items, so the 12 found later can only come from the refresh.
  folder.write("status.json", agentStatusForLan(7, {"/a"}).encoded());
  statusFacts->cachedStatusSnapshot();
  // After the path and time come 2 roots, 12 items, 3 cached files, 1 unavailable root and 4
  // skipped items, all different so that a mix-up shows in the JSON.
  ProviderSnapshotStatus refreshed{"/srv/state/ProviderSnapshot", dates::fromWholeSeconds(1'700'001'500), 2, 12, 3, 1, 4};
  LanSnapshotRoutes routes(options([&] {
    ++refreshes;
    return refreshed;
  }));

  const auto answer = routes.refreshSnapshotResponse(HTTPRequest{});
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(textOf(answer.body),
            R"({"cachedFileCount":3,"generatedAt":"2023-11-14T22:38:20Z","itemCount":12,"rootCount":2,)"
            R"("skippedItemCount":4,"snapshotPath":"\/srv\/state\/ProviderSnapshot","status":"refreshed",)"
            R"("unavailableRootCount":1})");

  // Counted after the refresh. An equal count below means that the facts came from the stored
  // entry and status.json was not decoded again.
  const int decodes = statusFacts->statusFileDecodes();
  const auto facts = statusFacts->cachedStatusSnapshot();
  EXPECT_EQ(facts.itemCount, 12);
  EXPECT_EQ(facts.generatedAt, refreshed.generatedAt);
  EXPECT_EQ(statusFacts->statusFileDecodes(), decodes);
}

TEST_F(SnapshotRoutes, RefreshFailuresPassThroughAndLeaveTheFactsAlone) {
  try {
    // Without an export function the refresh is refused with a 503 route error.
    LanSnapshotRoutes(options()).refreshSnapshotResponse(HTTPRequest{});
    FAIL() << "refreshed without an export";
  } catch (const LanFileAPIServerRouteError& failure) {
    EXPECT_EQ(failure.status(), 503);
    EXPECT_EQ(failure.message(), "snapshot refresh is not available");
  }

  LanSnapshotRoutes busy(options([]() -> ProviderSnapshotStatus { throw AgentError::snapshotScanInProgress(); }));
  EXPECT_THROW(busy.refreshSnapshotResponse(HTTPRequest{}), AgentError);
  // Nothing filled the cache in this test, so an entry here would mean that a failed refresh had
  // stored something.
  EXPECT_FALSE(statusFacts->entry().has_value());
}

}  // namespace lan_snapshot_routes_test
}  // namespace kestrova
