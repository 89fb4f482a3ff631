/*
 * Tests how the relay bridge service checks its settings at start, reports its status and looks
 * after its bridge token. A fixture supplies a fixed clock, a captured log, a scripted minter and
 * a queue run by hand, so a test decides when queued maintenance happens and what the minter
 * answers. The tests first cover which settings let a start succeed, then long polling, which has
 * no credential manager, and last the WebSocket transport, whose token is read from a file. In the
 * WebSocket tests the order matters: token file and recovery callbacks first, then the service,
 * its start, the scripted answer and the queue.
 */
#include "agent/runtime/AgentRelayBridgeService.h"

#include <gtest/gtest.h>

#include "agent/common/AgentError.h"
#include "agent/relay/AgentRelayCredentialError.h"
#include "agent/relay/RelayTokenSupport.h"
#include "core/relay/RelayOriginPeers.h"
#include "RuntimeTestSupport.h"

namespace kestrova {
namespace agent_relay_bridge_service_test {

using testing::relayToken;

// Member order counts here: the logger's callback writes to the lock and the list of lines, so
// both are declared before the logger and outlive it.
class RelayBridgeServiceTest : public ::testing::Test {
 protected:
  AgentConfiguration configuration(std::vector<std::string> arguments) {
    return AgentConfiguration::parse(arguments, AgentConfiguration::Defaults{home.path() / "support", DeviceID("mac-1")});
  }

  // A WebSocket service whose bridge never reaches a relay, with the test's minter and queue.
  std::unique_ptr<AgentRelayBridgeService> webSocketService(std::vector<std::string> extra = {}) {
    // The token file named here is not created by this helper; the tests write relay/bridge-token
    // under home before they build the service.
    std::vector<std::string> arguments = {
        "--state-dir", (home / "state").string(), "--enable-lan-api", "--enable-relay-bridge", "--relay-transport",
        "websocket", "--relay-bridge-base-url", "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()),
        "--relay-bridge-tunnel-id", "tunnel-1", "--relay-bridge-target-device-id", "mac-1", "--relay-bridge-token-file",
        (home / "relay" / "bridge-token").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    AgentRelayBridgeService::Environment environment;
    environment.minter = minter;
    auto owned = std::make_unique<testing::ManualSerialQueue>();
    // Kept before ownership moves into the environment. Moving the owner leaves the queue object
    // where it is, so the pointer stays good, but only while the new owner keeps the queue alive.
    queue = owned.get();
    environment.maintenanceQueue = std::move(owned);
    // A copy is taken here, so callbacks set on the fixture's recovery after this call do not
    // reach the service.
    environment.recovery = recovery;
    return std::make_unique<AgentRelayBridgeService>(configuration(arguments), logger, clock, std::move(environment));
  }

  testing::TemporaryFolder home;
  // Token times in these tests are read against this start of 1000 s: a token that expires at 1100
  // has 100 s left.
  FakeClock clock{dates::fromWholeSeconds(1'000), FakeClock::Waits::advanceTheClock};
  std::mutex loggedLock;
  std::vector<std::string> logged;
  AgentLogLimiter logger{0, [this](const std::string& line) {
                           std::lock_guard guard(loggedLock);
                           logged.push_back(line);
                         }};
  std::shared_ptr<testing::ScriptedMinter> minter = std::make_shared<testing::ScriptedMinter>();
  AgentRelayRevocationRecovery recovery;
  // Not owned, and null until webSocketService() has run.
  testing::ManualSerialQueue* queue = nullptr;
};

TEST_F(RelayBridgeServiceTest, StartRefusesIncompleteSettingsInOrder) {
  const std::string lan = "--enable-lan-api";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: starts
  };
  const std::vector<std::string> identifiers = {"--relay-bridge-base-url", "http://127.0.0.1:1", "--relay-bridge-tunnel-id",
                                                "t", "--relay-bridge-target-device-id", "mac-1"};
  auto with = [&](std::vector<std::string> front, std::vector<std::string> back = {}) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  // The first rows add one setting at a time, so each message shows which check comes next. A base
  // URL that is not a URL gets the same message as an absent one.
  const Case cases[] = {
      {{"--enable-relay-bridge"}, "Missing value after --relay-bridge-base-url"},
      {{"--enable-relay-bridge", "--relay-bridge-base-url", "not a url"}, "Missing value after --relay-bridge-base-url"},
      {{"--enable-relay-bridge", "--relay-bridge-base-url", "https://relay.example"}, "Missing value after --relay-bridge-tunnel-id"},
      {{"--enable-relay-bridge", "--relay-bridge-base-url", "https://relay.example", "--relay-bridge-tunnel-id", "t"},
       "Missing value after --relay-bridge-target-device-id"},
      {with({"--enable-relay-bridge"}, identifiers),
       "Direct relay bridge requires --enable-lan-api or --relay-bridge-local-origin-base-url"},
      {with({"--enable-relay-bridge", lan, "--relay-transport", "websocket"}, identifiers),
       "Missing value after --relay-bridge-token-file"},
      {with({"--enable-relay-bridge", "--relay-bridge-local-origin-base-url", "http://127.0.0.1:1"}, identifiers), ""},
      {with({"--enable-relay-bridge", lan}, identifiers), ""},  // long polling needs no token
      {{"--relay-bridge-base-url", "https://relay.example"}, ""},  // not enabled: nothing starts
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    // Only the copy is extended, so c.arguments.back() in the failure messages still names the
    // row's own last argument.
    arguments.insert(arguments.end(), {"--state-dir", (home / "state").string()});
    AgentRelayBridgeService service(configuration(arguments), logger, clock);
    try {
      service.start();
      // Reached only if start() did not throw, so a row that expects a refusal fails here. A row
      // that should start but throws fails in the handler instead, where its empty text is
      // compared with the message.
      EXPECT_EQ(c.error, "") << c.arguments.back();
    } catch (const AgentError& error) {
      EXPECT_EQ(error.message(), c.error) << c.arguments.back();
    }
  }
}

TEST_F(RelayBridgeServiceTest, LongPollingTakesTheLiteralTokenAndHasNoCredentialManager) {
  AgentRelayBridgeService service(
      configuration({"--state-dir", (home / "state").string(), "--enable-lan-api", "--lan-api-port", "8765",
                     "--enable-relay-bridge", "--relay-bridge-base-url", "http://127.0.0.1:1", "--relay-bridge-tunnel-id",
                     "t", "--relay-bridge-target-device-id", "mac-1", "--relay-bridge-request-timeout", "20"}),
      logger, clock);
  // Before the start the service already counts as configured and knows its tunnel, but has no
  // token expiry and gives the missing start as its last error.
  EXPECT_EQ(service.relayStatus(), (AgentRelayStatus{true, false, "t", std::nullopt, "relay bridge not started"}));
  service.start();
  const auto bridge = service.bridgeStatus();
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->localOriginBaseURL, "http://127.0.0.1:8765");
  EXPECT_EQ(service.relayCredentials(), std::nullopt);
  EXPECT_EQ(service.credentialManager(), nullptr);
  const auto status = service.relayStatus();
  EXPECT_TRUE(status.configured);
  EXPECT_TRUE(status.connected);  // the poll loop runs
  EXPECT_EQ(status.tunnelID, "t");
  // Called only to show that neither has a visible effect without a credential manager; the empty
  // log below is the proof.
  service.scheduleCredentialMaintenance();
  service.reconnectBridge("wake");
  std::lock_guard guard(loggedLock);
  EXPECT_TRUE(logged.empty());  // no maintenance, no reconnect line
}

TEST_F(RelayBridgeServiceTest, MaintenanceRunsOnTheQueueAndARevokedTokenGoesToTheRecovery) {
  home.write("relay/bridge-token", relayToken("bridge", 900, 1100) + "\n");
  std::vector<std::string> recovered;
  int restarts = 0;
  // Receives the old tunnel's identifier and returns the new one, which the last log line must
  // then name.
  recovery.reenroll = [&](const std::string& tunnel, Date) -> std::optional<std::string> {
    recovered.push_back(tunnel);
    return "tunnel-2";
  };
  recovery.restartAgent = [&] { ++restarts; };
  auto service = webSocketService();
  service->start();
  ASSERT_EQ(queue->items.size(), 1u);  // one maintenance pass queued at start
  // Scripted after start() yet still in time, because the queued pass does not run until runAll().
  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::workerRejected(403, "bridge_token_revoked")));
  queue->runAll();
  EXPECT_EQ(recovered, std::vector<std::string>{"tunnel-1"});
  EXPECT_EQ(restarts, 1);
  {
    std::lock_guard guard(loggedLock);
    // The order is part of the check: revocation, then the back-off, then the re-enrolment.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[0].find("relay: the Worker revoked this computer's bridge token"), std::string::npos);
    EXPECT_NE(logged[1].find("; retrying in 30 s"), std::string::npos);
    EXPECT_NE(logged[2].find("relay: re-enrolled as tunnel tunnel-2; restarting the agent"), std::string::npos);
  }
  const auto status = service->relayStatus();
  EXPECT_TRUE(status.configured);
  EXPECT_FALSE(status.connected);
  // The failed renewal leaves the old token's expiry of 1100 in the status.
  EXPECT_EQ(status.bridgeTokenExpiresAt, dates::fromWholeSeconds(1100));
  EXPECT_EQ(status.lastError,
            "relay bridge token renewal failed: relay token request rejected: HTTP 403 bridge_token_revoked");

  // Each tick queues one pass; a pass inside the back-off does nothing.
  service->scheduleCredentialMaintenance();
  service->scheduleCredentialMaintenance();
  // Both passes run, but the test has not moved the clock past the 30 s back-off, so the minter's
  // call count stays at the one from the first pass.
  EXPECT_EQ(queue->runAll(), 2);
  EXPECT_EQ(minter->calls().size(), 1u);
}

TEST_F(RelayBridgeServiceTest, WithoutRecoveryARevokedTokenOnlyBacksOff) {
  home.write("relay/bridge-token", relayToken("bridge", 900, 1100) + "\n");
  auto service = webSocketService();
  service->start();
  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::workerRejected(403, "bridge_token_revoked")));
  queue->runAll();
  std::lock_guard guard(loggedLock);
  // One line fewer than in the test above: with no callbacks set, nothing re-enrols or restarts.
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(RelayBridgeServiceTest, TheRelayCredentialsRouteIsServedFromTheManager) {
  home.write("relay/bridge-token", relayToken("bridge", 900, 100'000) + "\n");
  auto service = webSocketService();
  EXPECT_EQ(service->relayCredentials(), std::nullopt);  // before start: no manager
  service->start();
  // Matches the fixture's clock, so the expected expiry is 1000 + 604800 = 605800.
  minter->now = [] { return std::int64_t{1'000}; };
  minter->lifetime = 604'800;
  const auto document = service->relayCredentials();
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->tunnelID, "tunnel-1");
  EXPECT_EQ(document->expiresAt, 1'000 + 604'800);
  // Checks the lifetime the service asked for, seven days in seconds, apart from the lifetime the
  // minter was set to grant.
  EXPECT_EQ(minter->calls().back().ttlSeconds, 604'800);
}

}  // namespace agent_relay_bridge_service_test
}  // namespace kestrova
