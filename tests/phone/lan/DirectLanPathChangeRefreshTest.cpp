// The address-list refresh after a network change, over origins stored in a test app group and
// executors whose fetcher answers without a Mac.

#include "phone/lan/DirectLanPathChangeRefresh.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/connectivity/OriginRegistry.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_path_change_refresh_test {

using Keys = DirectLanAppGroupConfigKeys;

// Holds everything the refresh depends on: stored settings in a temporary folder, a controllable
// clock and network path, and a record of list fetches. A wait on this clock moves it forward, so
// settling time passes without real delay. The manager and queue are shared by the executors a
// test creates, so state carries over between them.
class DirectLanPathChangeRefreshTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder folder;
  UserDefaultsFolders folders{folder / "config", folder / "data"};
  const std::string appGroup = std::string(Keys::defaultAppGroupIdentifier);
  FakeClock clock{FakeClock::Waits::advanceTheClock};
  ManualNetworkPathSource pathSource;
  std::shared_ptr<OriginRouteManager> manager = std::make_shared<OriginRouteManager>(
      std::make_shared<OriginRouteCache>(), pathSource, [](const std::string&, double, std::stop_token) { return true; });
  std::shared_ptr<DirectRouteBackgroundQueue> background = std::make_shared<DirectRouteBackgroundQueue>();

  // Guards the two containers below, which the executor callbacks touch from the background queue.
  // The tests read fetchedFrom without it, so they must first drain the queue or run the refresh
  // directly.
  std::mutex lock;
  std::vector<std::string> fetchedFrom;  // the base URL of every list fetch, in order
  std::map<std::string, std::shared_ptr<DirectEndpointListRefresher>> refreshers;  // one per scope, as in a process

  void SetUp() override { pathSource.set(true, "wifi-1", false, false); }
  // Queued work reaches back into this fixture through the captured pointer, so it has to finish
  // before the members are destroyed.
  void TearDown() override { background->drain(); }

  // The origin's primary address: plain HTTP with a bearer token is a complete configuration.
  void configure(const OriginScope& scope, const std::string& url) {
    auto defaults = scope.defaults(folders);
    defaults->setString(Keys::endpointURL, url);
    defaults->setString(Keys::bearerToken, "token");
  }
  // The time added is the sort key that the order test relies on, independent of the order of
  // these calls.
  void registerOrigin(const std::string& domainIdentifier, std::int64_t addedAt) {
    OriginRegistry(UserDefaults::suite(appGroup, folders), appGroup)
        .upsert(OriginRecord::make(domainIdentifier, "mac-" + domainIdentifier, domainIdentifier, OriginKind::mac,
                                   dates::fromWholeSeconds(addedAt)));
  }

  // The result keeps a pointer to the fixture's clock and callbacks that capture the fixture, so
  // it must not outlive the test.
  DirectLanPathChangeRefresh refresh() {
    DirectLanPathChangeRefresh::Options options;
    options.appGroupIdentifier = appGroup;
    options.folders = folders;
    options.background = background;
    options.clock = &clock;
    options.makeExecutor = [this](DirectLanAppGroupConfigReader reader) {
      DirectLanAppGroupRouteExecutor::Options executorOptions;
      executorOptions.manager = manager;
      executorOptions.background = background;
      {
        // The scope ends the lock before the executor is built. The fetcher below takes the same
        // mutex, which is not recursive, so holding it across a fetch on one thread would
        // deadlock.
        std::lock_guard guard(lock);
        // Executors for one domain identifier share a refresher, so what it remembers of earlier
        // attempts outlasts a single executor. Different origins get separate ones and do not hold
        // each other back.
        auto& refresher = refreshers[reader.scope().domainIdentifier];
        if (!refresher) refresher = std::make_shared<DirectEndpointListRefresher>();
        executorOptions.endpointListRefresher = refresher;
      }
      executorOptions.endpointListFetcher = [this](const DirectLanEndpointConfig& config) {
        std::lock_guard guard(lock);
        fetchedFrom.push_back(config.baseURL);
        // One address is returned whichever origin asks, which is where the 1 in the stored result
        // text comes from.
        return std::optional(DirectEndpointList{{{DirectPairingEndpointKind::lan, "https://10.0.0.9"}}, 1});
      };
      return DirectLanAppGroupRouteExecutor(std::move(reader), executorOptions);
    };
    return DirectLanPathChangeRefresh(options);
  }
};

// The personal Mac comes first although it is never registered. The others follow by time added,
// so origin-a (100) precedes origin-b (200) despite being registered last. origin-unpaired sits
// between them at 150 but has no stored address, so no fetch is made for it.
TEST_F(DirectLanPathChangeRefreshTest, RefreshesEveryConfiguredOriginInRegistryOrderAfterTheNetworkSettled) {
  configure(OriginScope{"personal-mac", appGroup}, "http://192.168.1.10:8080");
  registerOrigin("origin-b", 200);
  registerOrigin("origin-unpaired", 150);
  registerOrigin("origin-a", 100);
  configure(OriginScope{"origin-a", appGroup}, "http://192.168.1.11:8080");
  configure(OriginScope{"origin-b", appGroup}, "http://192.168.1.12:8080");

  const auto start = clock.monotonicNow();
  refresh().refreshConfiguredOrigins();
  // The two seconds are the single settling wait for the whole pass; three origins do not add up
  // to six.
  EXPECT_EQ(clock.monotonicNow() - start, std::chrono::seconds(2));
  EXPECT_EQ(fetchedFrom, (std::vector<std::string>{"http://192.168.1.10:8080", "http://192.168.1.11:8080",
                                                   "http://192.168.1.12:8080"}));
  // Reads through a new reader on the same folders, which shows that the outcome was stored and
  // not just held by the executor.
  const auto stored = DirectLanAppGroupConfigReader::forScope(OriginScope{"origin-b", appGroup},
                                                              DirectLanAppGroupConfigReader::appGroupKeyStore(appGroup, folders), folders)
                          .endpointListStore()
                          ->lastResult();
  EXPECT_EQ(stored, "Updated 1 computer addresses");
}

TEST_F(DirectLanPathChangeRefreshTest, EachUsableReportStartsOneRefreshThatTheMinimumIntervalThins) {
  configure(OriginScope{"personal-mac", appGroup}, "http://192.168.1.10:8080");
  const auto handler = refresh();
  handler.pathChanged(NetworkPathSnapshot{false, "offline", 2});
  // Without the drain, an empty list could simply mean that the work had not run yet.
  background->drain();
  EXPECT_TRUE(fetchedFrom.empty()) << "an unusable network starts nothing";

  handler.pathChanged(NetworkPathSnapshot{true, "wifi-1", 3});
  handler.pathChanged(NetworkPathSnapshot{true, "wifi-2", 4});
  background->drain();
  EXPECT_EQ(fetchedFrom.size(), 1u) << "the second report meets the first attempt, under 60 s old";

  // Puts the first attempt at least 60 seconds in the past, so the next report is allowed through
  // even though it names a network seen before.
  clock.advance(std::chrono::seconds(60));
  handler.pathChanged(NetworkPathSnapshot{true, "wifi-1", 5});
  background->drain();
  EXPECT_EQ(fetchedFrom.size(), 2u);
}

TEST_F(DirectLanPathChangeRefreshTest, AnAppGroupWithoutAFolderIsLeftAlone) {
  DirectLanPathChangeRefresh::Options options;
  // As a path component, ".." names the parent directory and cannot serve as a group's own folder.
  // The refresh must return quietly without visiting an origin.
  options.appGroupIdentifier = "..";
  options.folders = folders;
  options.background = background;
  options.clock = &clock;
  // The return type has to be written out: a lambda that only throws would otherwise be deduced to
  // return void and not fit the option.
  options.makeExecutor = [](DirectLanAppGroupConfigReader) -> DirectLanAppGroupRouteExecutor {
    throw std::logic_error("no origin should be visited");
  };
  EXPECT_NO_THROW(DirectLanPathChangeRefresh(options).refreshConfiguredOrigins());
}

}  // namespace direct_lan_path_change_refresh_test
}  // namespace kestrova
