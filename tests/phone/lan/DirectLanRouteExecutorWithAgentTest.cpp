// The route executor against the agent's own executable and the relay stand-in: a pairing stored in
// a test app group, a dead address in front of the live one, the relay as the last route, an
// expired relay token that the stand-in refuses, and the app group's standard change pull.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectEndpointListClient.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectLanChangePullCoordinator.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/relay/RelayStandIn.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/keystore/FileKeyStore.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_lan_route_executor_with_agent_test {

using Keys = DirectLanAppGroupConfigKeys;
using RelayKeys = DirectRelayCredentialsStore::Keys;

// The bridge settings, the phone's stored relay settings and the renewed credentials all use this
// value. If one differed, the phone and the bridge would no longer be talking about the same
// tunnel.
constexpr const char* tunnelID = "tunnel-executor";

// A phone paired with a running agent, its pairing stored in a test app group, and a relay stand-in
// whose bridge replays relayed requests on the agent's plain listener.
class DirectLanRouteExecutorWithAgentTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the bridge goes before its spool folder and the
  // relay, and the agent outlives everything declared after it. Keep the agent first.
  testing::RunningAgent agent{[](const testing::TemporaryFolder&) { return std::vector<std::string>{"--disable-lazy-index"}; }};
  std::optional<testing::PairedPhone> phone;
  testing::TemporaryFolder appGroup;
  // Tests write settings through defaults, and the executor's readers are built over these same
  // folders. That is how a stored address or relay setting reaches the routes under test.
  UserDefaultsFolders folders{appGroup / "config", appGroup / "data"};
  std::shared_ptr<KeyStore> keyStore = std::make_shared<FileKeyStore>(appGroup / "keys");
  std::shared_ptr<UserDefaults> defaults = OriginScope::legacy().defaults(folders);
  // One counter serves the clients built in this fixture. With a counter each, two clients would
  // both start at 1 under the same pairing and repeat each other's sequence numbers.
  std::shared_ptr<DirectPairedRequestInMemorySequence> sequence = std::make_shared<DirectPairedRequestInMemorySequence>();
  ManualNetworkPathSource pathSource;
  std::shared_ptr<DirectRouteBackgroundQueue> background = std::make_shared<DirectRouteBackgroundQueue>();
  std::shared_ptr<OriginRouteManager> manager;
  std::atomic<int> credentialFetches = 0;
  // What credentialsFetcher answers. It stays empty unless a test fills it before running the
  // executor.
  std::optional<DirectRelayCredentials> fetchedCredentials;
  // An address where nothing listens: its probe is refused at once.
  std::string deadEndpoint = "https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());

  std::optional<testing::RelayStandIn> relay;
  testing::TemporaryFolder spools;
  std::unique_ptr<DirectRelayWebSocketBridge> bridge;

  void SetUp() override {
    ASSERT_TRUE(agent.ready()) << agent.problem();
    phone.emplace(agent);
    ASSERT_TRUE(phone->paired()) << phone->problem();
    phone->pairing().store(*defaults);
    // The private key goes to the key store under the standard service and account names,
    // separately from the pairing settings, so a reader built over the same store can find it.
    DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service),
                             std::string(DirectLanPrivateKeyStore::clientPrivateKeyAccount))
        .writePrivateKeyRawRepresentation(phone->key().rawRepresentation());
    // The path is set before the manager is built, so the manager has it from the start. The
    // manager's probe makes real TCP connections, so the dead address is turned down by the system
    // and not by a stub.
    pathSource.set(true, "wifi-1", false, false);
    manager = std::make_shared<OriginRouteManager>(std::make_shared<OriginRouteCache>(), pathSource,
                                                   DirectTCPReachabilityProbe::racingProbe);
  }
  void TearDown() override {
    // Queued refreshes use fetchers that capture this fixture and may still go through the relay.
    // They have to finish before the bridge stops and before the members are destroyed.
    background->drain();
    if (bridge) bridge->stop();
  }

  // Addresses in the order the executor tries them: the primary endpoint first.
  void storeAddresses(const std::string& primary, const std::vector<DirectPairingEndpoint>& others) {
    // Overwrites both entries, replacing whatever the pairing stored under these keys. Call it
    // before the executor runs.
    defaults->setString(Keys::endpointURL, primary);
    defaults->setData(Keys::endpointCandidates, *DirectPairingEndpoint::encodeList(others));
  }

  // Starts the relay, connects the bridge, then stores the phone's side of the relay settings. The
  // token the relay demands comes in through options and the token the phone sends through
  // storedToken, so a test can make the two disagree. The return type is void because ASSERT_TRUE
  // needs it.
  void startRelay(std::vector<std::string> options, const std::string& storedToken) {
    options.insert(options.end(), {"--base", "/relay", "--bridge-token", "bridge-token-1"});
    relay.emplace(options);
    DirectRelayWebSocketBridgeConfiguration settings;
    settings.relayBaseURL = relay->url("/relay");
    settings.tunnelID = tunnelID;
    settings.targetDeviceID = testing::RunningAgent::macDeviceID;
    // Has to equal the --bridge-token option given to the relay above.
    settings.bridgeToken = "bridge-token-1";
    settings.localOriginBaseURL = "http://127.0.0.1:" + std::to_string(agent.httpPort());
    settings.spoolParentDirectory = spools.path();
    bridge = std::make_unique<DirectRelayWebSocketBridge>(settings);
    bridge->start();
    // Until the bridge is connected, nothing carries a relayed request on to the agent, so going
    // on earlier would make the first request a race.
    ASSERT_TRUE(testing::eventually([&] { return bridge->isConnected(); }, std::chrono::seconds(30)));
    defaults->setString(RelayKeys::relayBaseURL, relay->url("/relay"));
    defaults->setString(RelayKeys::tunnelID, tunnelID);
    defaults->setString(RelayKeys::targetDeviceID, testing::RunningAgent::macDeviceID);
    // Version 2 selects the relay URLs of the form /v2/tunnels/<tunnel>/origin/<path>, as the
    // downloader's request tests show.
    defaults->setInteger(RelayKeys::protocolVersion, 2);
    // The token is written through the credentials store of a reader like the one the test will
    // use, so it lands where the executor looks for it.
    executor().reader().relayCredentialsStore()->setRelayAccessToken(storedToken);
  }

  // Each call builds a new reader and new refreshers, while the manager, the background queue and
  // the stored settings are shared. A second executor therefore sees what the first one saved.
  DirectLanAppGroupRouteExecutor executor() {
    return executorOver(DirectLanAppGroupConfigReader::forScope(OriginScope::legacy(), keyStore, folders));
  }
  DirectLanAppGroupRouteExecutor executorOver(DirectLanAppGroupConfigReader reader) {
    DirectLanAppGroupRouteExecutor::Options options;
    options.manager = manager;
    options.background = background;
    options.endpointListRefresher = std::make_shared<DirectEndpointListRefresher>();
    options.credentialsRefresher = std::make_shared<DirectRelayCredentialsRefresher>();
    // The address list is fetched for real from whichever endpoint the executor passes in.
    options.endpointListFetcher = [this](const DirectLanEndpointConfig& config) {
      return DirectEndpointListClient(config, sequence).fetch();
    };
    // Renewal is answered from the fixture without a request, and counted so that a test can tell
    // one renewal from several.
    options.credentialsFetcher = [this](const DirectLanEndpointConfig&) {
      ++credentialFetches;
      return fetchedCredentials;
    };
    return DirectLanAppGroupRouteExecutor(std::move(reader), options);
  }

  // Asks over the phone's own pairing endpoint and not over the routes under test, so it works
  // with a dead stored address too. If the snapshot has no roots, at(0) throws and the test fails.
  ItemID servedRoot() {
    const auto endpoint = phone->endpointConfig();
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), sequence,
                                                 [] { return SystemClock::shared().now(); }, {60, {250'000'000}});
    return downloader.getDecodedJSON<ProviderSnapshot>("snapshot", "v1", "application/json", 1).roots.at(0).rootItemID;
  }

  // Creates a folder through `perform`, noting each route's URL (and the relay token it carried).
  std::string createFolderOverRoutes(const DirectLanAppGroupRouteExecutor& routes, const std::string& name,
                                     std::vector<std::string>& tried) {
    // Fetched before perform, so this request does not show up in tried and is not repeated when a
    // route fails.
    const ItemID root = servedRoot();
    return routes.perform([&](const DirectLanEndpointConfig& config) {
      // Noted before the request is sent, so an attempt that throws is recorded too; the renewal
      // test relies on that. A relay route without a token would appear as "relay " with nothing
      // after it.
      tried.push_back(config.relayTransport ? "relay " + config.relayTransport->relayAccessToken.value_or("") : config.baseURL);
      return DirectLanMutationClient(config, std::nullopt, sequence).createFolder(root, name).name;
    });
  }
};

TEST_F(DirectLanRouteExecutorWithAgentTest, AMutationLandsOverTheLiveAddressBehindADeadOne) {
  storeAddresses(deadEndpoint, {{DirectPairingEndpointKind::lan, agent.loopbackEndpoint()}});
  std::vector<std::string> tried;
  EXPECT_EQ(createFolderOverRoutes(executor(), "Behind a dead address", tried), "Behind a dead address");
  EXPECT_TRUE(std::filesystem::is_directory(agent.home() / "Served" / "Behind a dead address"));
  EXPECT_EQ(tried, std::vector<std::string>{agent.loopbackEndpoint()}) << "the dead address fails its probe, never a request";
}

TEST_F(DirectLanRouteExecutorWithAgentTest, WithNoDirectRouteAliveTheRelayCarriesItAndTheAddressListFollows) {
  // With a dead primary and no other candidates, the relay is the one route left.
  storeAddresses(deadEndpoint, {});
  startRelay({}, "relay-token-1");
  const auto routes = executor();
  std::vector<std::string> tried;
  EXPECT_EQ(createFolderOverRoutes(routes, "Over the relay", tried), "Over the relay");
  EXPECT_TRUE(std::filesystem::is_directory(agent.home() / "Served" / "Over the relay"));
  EXPECT_EQ(tried, std::vector<std::string>{"relay relay-token-1"});

  // The refresh runs on the background queue after perform has returned. Without this wait the
  // checks below would race with it.
  background->drain();
  const auto store = routes.reader().endpointListStore();
  EXPECT_TRUE(store->lastAttemptAt()) << "relay use brings the address-list refresh forward";
  const std::string lastResult = store->lastResult().value_or("none");
  // rfind with position 0 tests for a prefix. The rest of the text is left open.
  EXPECT_EQ(lastResult.rfind("Updated ", 0), 0u) << lastResult;
}

TEST_F(DirectLanRouteExecutorWithAgentTest, AnExpiredRelayTokenIsRenewedOnceAndTheRequestRunsAgain) {
  storeAddresses(deadEndpoint, {});
  // The relay is told to accept fresh-token while the phone starts with expired-token, so the
  // first relayed request is bound to be refused.
  startRelay({"--relay-token", "fresh-token"}, "expired-token");
  const std::int64_t nowSeconds = dates::wholeSecondsSince1970(SystemClock::shared().now());
  // Issued two hours ago and expired a minute ago. The stored expiry does not keep the old token
  // from being tried: the expected list below starts with it.
  defaults->setInteger(RelayKeys::tokenIssuedAt, nowSeconds - 7200);
  defaults->setInteger(RelayKeys::tokenExpiresAt, nowSeconds - 60);
  // Same relay, tunnel and device as stored; the token and its expiry, an hour ahead, are what
  // changes.
  fetchedCredentials = DirectRelayCredentials{relay->url("/relay"), tunnelID, testing::RunningAgent::macDeviceID, 2,
                                              "fresh-token", nowSeconds + 3600};

  std::vector<std::string> tried;
  EXPECT_EQ(createFolderOverRoutes(executor(), "After a renewal", tried), "After a renewal");
  EXPECT_EQ(tried, (std::vector<std::string>{"relay expired-token", "relay fresh-token"}));
  EXPECT_EQ(credentialFetches.load(), 1);
  // Read through a new executor, so the renewed token must have been saved and not just kept in
  // the one that ran the request.
  EXPECT_EQ(executor().reader().relayCredentialsStore()->relayAccessToken(), "fresh-token");
}

TEST_F(DirectLanRouteExecutorWithAgentTest, TheStandardPullBringsANewServedFileIntoTheSnapshotFolder) {
  storeAddresses(deadEndpoint, {{DirectPairingEndpointKind::lan, agent.loopbackEndpoint()}});
  DirectLanChangePullCoordinator::AppGroupOptions options;
  options.folders = folders;
  options.keyStore = keyStore;
  options.sequenceStore = sequence;
  // The pull brings its own reader but gets this fixture's manager, queue and fetchers, so it
  // chooses routes as the mutation tests do.
  options.makeExecutor = [this](DirectLanAppGroupConfigReader reader) { return executorOver(std::move(reader)); };
  const auto standardPull = DirectLanChangePullCoordinator::appGroupOperation(options);
  const testing::TemporaryFolder snapshotFolder;
  DirectLanChangePullCoordinator coordinator;
  const auto pull = [&] { return coordinator.pull(snapshotFolder.path(), 0, 60, SystemClock::shared().now(), standardPull); };

  // Sets the baseline. The file is written after this pull, so a later pull that reports changes
  // can be tied to it.
  const auto first = pull();
  ASSERT_EQ(first.outcome, DirectLanChangePullOutcome::Case::pulled) << first.diagnosticDescription();

  agent.home().write("Served/pulled.txt", "new on the computer");
  // Kept outside the lambda so that the last result can be examined after the polling ends.
  auto outcome = first;
  EXPECT_TRUE(testing::eventually(
      [&] {
        // The agent needs some time to notice the new file, so empty pulls are repeated. An
        // outcome other than pulled ends the polling at once, and the check below then prints that
        // outcome instead of a bare timeout.
        outcome = pull();
        if (outcome.hasChanges() || outcome.outcome != DirectLanChangePullOutcome::Case::pulled) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(60)));
  // reset=false matters: the file has to arrive as a change on top of the first pull, not through
  // a snapshot started over.
  EXPECT_EQ(outcome.diagnosticDescription(), "pulled changes=true reset=false");
  const auto snapshot = ProviderSnapshot::load(snapshotFolder.path());
  const auto pulled = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                                   [](const ProviderItemSnapshot& item) { return item.name == "pulled.txt"; });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(pulled, snapshot.items.end());
  EXPECT_EQ(pulled->kind, ItemKind::file);
  EXPECT_FALSE(pulled->deletedAt);
  EXPECT_FALSE(std::filesystem::exists(snapshotFolder / "contents" / (pulled->itemID.rawValue() + ".bin")))
      << "contents are left out";
}

}  // namespace direct_lan_route_executor_with_agent_test
}  // namespace kestrova
