// The bridge's run loop against scripted sockets and a clock the test moves: what it records, how
// long it waits, and which loop owns the flags.
#include <gtest/gtest.h>

#include <deque>

#include "core/relay/DirectRelayWebSocketBridge.h"
#include "core/relay/DirectRelayWebSocketBridgeError.h"
#include "FakeWebSocket.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_web_socket_bridge_test {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWebSocket;
using testing::TemporaryFolder;

// Hands out sockets the test controls; each attempt's socket ends at once with the scripted
// handshake status, or stays open (nothing scripted) until the test ends it.
class ScriptedSession final : public WebSocketSession {
 public:
  // Statuses are used up in order, one for each attempt. An empty entry is not the same as no
  // entry: it ends the socket as a plain close, while an exhausted list leaves the socket open.
  explicit ScriptedSession(std::deque<std::optional<int>> statuses = {}) : statuses_(std::move(statuses)) {}

  std::unique_ptr<WebSocketTask> makeTask(WebSocketRequest request) override {
    auto socket = std::make_shared<FakeWebSocket>();
    {
      // The bridge's loop makes tasks while the test thread reads the same vectors, so both sides
      // take this lock.
      std::lock_guard lock(lock_);
      requests_.push_back(request);
      sockets_.push_back(socket);
      if (!statuses_.empty()) {
        const auto status = statuses_.front();
        statuses_.pop_front();
        // The socket is ended before the bridge receives it, so the first receive() throws without
        // waiting. A status goes with close code 0, as for a handshake that never opened; an empty
        // entry gives code 1000 and no status.
        socket->end(status, status ? 0 : 1000);
      }
    }
    // The bridge owns only the handle. The socket is shared with sockets_, so a test can still
    // read its cancels after the bridge has dropped the task.
    return std::make_unique<Handle>(socket, released_);
  }

  // Gives nullptr until attempt number `index` (from 0) has been made, which lets a test poll for
  // it with eventually().
  std::shared_ptr<FakeWebSocket> socket(std::size_t index) {
    std::lock_guard lock(lock_);
    return index < sockets_.size() ? sockets_[index] : nullptr;
  }
  std::size_t attempts() {
    std::lock_guard lock(lock_);
    return requests_.size();
  }
  // Throws std::out_of_range if that attempt has not been made, so wait for the attempt first.
  WebSocketRequest request(std::size_t index) {
    std::lock_guard lock(lock_);
    return requests_.at(index);
  }
  // Counts the tasks the bridge has destroyed, which shows that a loop has let go of its socket.
  int released() const { return released_->load(); }

 private:
  // Forwards each call to the shared socket and adds only the count taken on destruction.
  struct Handle final : WebSocketTask {
    Handle(std::shared_ptr<FakeWebSocket> socket, std::shared_ptr<std::atomic<int>> released)
        : socket_(std::move(socket)), released_(std::move(released)) {}
    ~Handle() override { ++*released_; }
    void resume() override { socket_->resume(); }
    WebSocketMessage receive() override { return socket_->receive(); }
    void send(WebSocketMessage message) override { socket_->send(std::move(message)); }
    void sendPing(PingCompletion completion) override { socket_->sendPing(std::move(completion)); }
    void cancel(std::uint16_t code, std::string_view reason) override { socket_->cancel(code, reason); }
    std::optional<int> handshakeStatus() const override { return socket_->handshakeStatus(); }
    std::uint16_t closeCode() const override { return socket_->closeCode(); }
    std::shared_ptr<FakeWebSocket> socket_;
    std::shared_ptr<std::atomic<int>> released_;
  };

  std::mutex lock_;
  std::deque<std::optional<int>> statuses_;
  std::vector<WebSocketRequest> requests_;
  std::vector<std::shared_ptr<FakeWebSocket>> sockets_;
  // Held jointly with each handle, so a handle that outlives the session still has a counter to
  // raise. It is atomic because handles may be destroyed on another thread than the one reading
  // released().
  std::shared_ptr<std::atomic<int>> released_ = std::make_shared<std::atomic<int>>(0);
};

// Sets up a bridge on the scripted session and the fake clock. The bridge keeps a plain pointer to
// `clock`, so `clock` must stay declared before `bridge` in order to be destroyed after it.
class BridgeUnderTest {
 public:
  BridgeUnderTest(std::shared_ptr<ScriptedSession> session, DirectRelayWebSocketBridge::TokenProvider provider = {},
                  double jitter = 1.0, std::string token = "bridge-token")
      : session_(std::move(session)) {
    DirectRelayWebSocketBridgeConfiguration configuration;
    configuration.relayBaseURL = "http://127.0.0.1:1/base";
    // The space shows up as %20 in the request URL, which AsksForTheBridgeOfItsTunnelWithTheToken
    // checks.
    configuration.tunnelID = "t 1";
    configuration.targetDeviceID = "mac-1";
    configuration.bridgeToken = std::move(token);
    configuration.localOriginBaseURL = "http://127.0.0.1:9";
    configuration.spoolParentDirectory = state_.path();
    DirectRelayWebSocketBridge::Environment environment;
    environment.webSocketSession = session_;
    environment.backOffClock = &clock;
    // A fixed factor makes each wait exact: a 60 s wait with 0.8 is 48 s.
    environment.jitter = [jitter] { return jitter; };
    // Built in the constructor body rather than the initialiser list, because it needs the path of
    // state_, which is declared after it.
    bridge = std::make_unique<DirectRelayWebSocketBridge>(configuration, std::move(provider), environment);
  }

  FakeClock clock;
  std::unique_ptr<DirectRelayWebSocketBridge> bridge;

 private:
  TemporaryFolder state_;
  std::shared_ptr<ScriptedSession> session_;
};

// Without a token, or after a 401 or 403, the wait is 60 s times the jitter: 48 s at 0.8 and 72 s
// at 1.2. A 500 is an ordinary failure and gets the first back-off step of 1 s.
TEST(DirectRelayWebSocketBridge, RecordsWhyAnAttemptFailedAndWaitsLongAfterARefusal) {
  struct Case {
    const char* what;
    // When empty, the bridge falls back on the configured token, so those rows do reach the
    // session.
    DirectRelayWebSocketBridge::TokenProvider provider;
    std::optional<int> status;
    double jitter;
    std::string recorded;
    std::chrono::milliseconds wait;
    // False where the token is missing: the bridge must give up before it asks for a socket, so
    // the 500 scripted in those rows is never used.
    bool connects;
  };
  // The text of this exception does not reach the status; a provider that throws is recorded just
  // like one that returns an empty token.
  const auto failing = [] () -> std::string { throw std::runtime_error("no token file"); };
  const auto empty = [] { return std::string(); };
  const Case cases[] = {
      {"provider fails", failing, 500, 1.0, "Relay v2 bridge has no bridge token yet (enrollment pending)", 60s, false},
      {"empty token", empty, 500, 0.8, "Relay v2 bridge has no bridge token yet (enrollment pending)", 48s, false},
      {"401", {}, 401, 1.2, "Relay v2 bridge handshake rejected with HTTP 401", 72s, true},
      {"403", {}, 403, 0.8, "Relay v2 bridge handshake rejected with HTTP 403", 48s, true},
      {"500", {}, 500, 1.0, "Relay v2 bridge handshake rejected with HTTP 500", 1s, true},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<ScriptedSession>(std::deque<std::optional<int>>{c.status});
    BridgeUnderTest under(session, c.provider, c.jitter);
    under.bridge->start();
    // Nothing advances the clock in this test, so the checks below see the bridge during its
    // back-off, when it still counts as running.
    const auto wait = under.clock.nextWait();
    ASSERT_TRUE(wait.has_value()) << c.what;
    EXPECT_EQ(*wait, c.wait) << c.what;
    EXPECT_EQ(session->attempts(), c.connects ? 1u : 0u) << c.what;
    const auto status = under.bridge->status(true);
    EXPECT_EQ(status.lastError, c.recorded) << c.what;
    EXPECT_EQ(status.lastDisconnectReason, c.recorded) << c.what;
    EXPECT_TRUE(status.running) << c.what;
    // A refused handshake never opened a connection, so it is not counted.
    EXPECT_EQ(status.connectionCount, 0) << c.what;
  }
}

TEST(DirectRelayWebSocketBridge, BacksOffDoublingToTheMaximumAndStartsOverAfterALongAttempt) {
  // Seven refusals use up the script, so the eighth attempt finds nothing scripted and stays open.
  std::deque<std::optional<int>> statuses(7, 500);
  auto session = std::make_shared<ScriptedSession>(statuses);
  BridgeUnderTest under(session);
  under.bridge->start();
  // Each wait doubles the one before, and the seventh would be 64 s but is held at 60 s.
  for (const auto expected : {1s, 2s, 4s, 8s, 16s, 32s, 60s}) {
    const auto wait = under.clock.nextWait();
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, std::chrono::duration_cast<std::chrono::microseconds>(expected));
    // Moving the clock by exactly the wait lets the loop make its next attempt; no real time has
    // to pass.
    under.clock.advance(*wait);
  }
  // The eighth attempt stays up 45 s, then the relay closes it: the next wait is the first again.
  ASSERT_TRUE(eventually([&] { return session->socket(7) != nullptr; }));
  // The clock may move only once the socket is up, so that the 45 s count as part of this attempt.
  ASSERT_TRUE(eventually([&] { return under.bridge->isConnected(); }));
  under.clock.advance(45s);
  // No status and code 1000 make this a close by the relay and not a refusal, hence the "closed
  // (1000)" text below.
  session->socket(7)->end(std::nullopt, 1000);
  const auto wait = under.clock.nextWait();
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, std::chrono::microseconds(1s));
  EXPECT_EQ(under.bridge->status(true).lastError, "Relay v2 bridge WebSocket closed (1000)");
  // The seven refused attempts leave this count alone; only the eighth opened.
  EXPECT_EQ(under.bridge->establishedConnectionCount(), 1);
  EXPECT_FALSE(under.bridge->isConnected());
}

TEST(DirectRelayWebSocketBridge, TheJitteredWaitStaysWithinItsBounds) {
  for (const double jitter : {0.8, 1.2}) {
    auto session = std::make_shared<ScriptedSession>(std::deque<std::optional<int>>{500});
    BridgeUnderTest under(session, {}, jitter);
    under.bridge->start();
    // The first wait is 1 s, so the factors give 800 ms and 1200 ms. Comparing the optional itself
    // also fails the test when no wait comes.
    EXPECT_EQ(under.clock.nextWait(), std::chrono::microseconds(std::chrono::milliseconds(jitter < 1 ? 800 : 1200)));
  }
  // The loop above fixes the factor by hand; this one draws from the bridge's own source, whose
  // bounds 0.8 and 1.2 are both allowed.
  for (int draw = 0; draw < 1000; ++draw) {
    const double factor = DirectRelayWebSocketBridge::randomJitter();
    ASSERT_GE(factor, 0.8);
    ASSERT_LE(factor, 1.2);
  }
}

TEST(DirectRelayWebSocketBridge, AStoppedLoopWindingDownLeavesTheNewLoopsFlags) {
  auto session = std::make_shared<ScriptedSession>();
  BridgeUnderTest under(session);
  under.bridge->reconnect();  // never started: nothing
  EXPECT_FALSE(under.bridge->status(true).running);
  under.bridge->start();
  // A second start() while running must not add a loop, or the count of attempts below would
  // exceed two.
  under.bridge->start();
  ASSERT_TRUE(eventually([&] { return under.bridge->isConnected(); }));
  under.bridge->stop();
  // Checked without polling: the flag has to be down by the time stop() returns, whether or not
  // the old loop has finished.
  EXPECT_FALSE(under.bridge->isConnected());
  under.bridge->start();
  // Waits until the old loop has destroyed its task and the new loop has made its own attempt, so
  // both loops have been at work before the flags are read.
  ASSERT_TRUE(eventually([&] { return session->released() >= 1 && session->attempts() == 2; }));
  EXPECT_EQ(session->socket(0)->cancels().at(0).first, 1001);
  // The count carries on over stop() and start(): one connection from each loop.
  ASSERT_TRUE(eventually([&] { return under.bridge->establishedConnectionCount() == 2; }));
  std::this_thread::sleep_for(50ms);  // room for the old loop's last steps, were they to clear anything
  EXPECT_TRUE(under.bridge->status(true).running);
  EXPECT_TRUE(under.bridge->isConnected());
  EXPECT_EQ(under.bridge->status(true).lastError, std::nullopt);  // cleared when the new socket opened
}

TEST(DirectRelayWebSocketBridge, AsksForTheBridgeOfItsTunnelWithTheToken) {
  auto session = std::make_shared<ScriptedSession>(std::deque<std::optional<int>>{500});
  BridgeUnderTest under(session, [] { return std::string("from-provider"); });
  under.bridge->start();
  // The loop reaches its back-off only after the attempt has failed, so request 0 is on record by
  // now.
  ASSERT_TRUE(under.clock.nextWait().has_value());
  const auto request = session->request(0);
  // http turns into ws, the base path stays in front, and the tunnel's space is escaped.
  EXPECT_EQ(request.url, "ws://127.0.0.1:1/base/v2/tunnels/t%201/bridge?targetDeviceID=mac-1");
  // The provider's token takes precedence over the "bridge-token" that BridgeUnderTest configures.
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"X-Kestrova-Relay-Bridge-Authorization", "Bearer from-provider"}}));
  EXPECT_EQ(request.timeout, 75s);
  EXPECT_EQ(request.maximumMessageSize, 1'114'129u);
}

TEST(DirectRelayWebSocketBridge, BridgeURLs) {
  struct Case {
    std::string base;
    std::string tunnel;
    std::optional<std::string> expected;  // nothing: invalidURL carrying the base
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "t 1", "ws://127.0.0.1:8080/v2/tunnels/t%201/bridge?targetDeviceID=dev%20%26%3D"},
      {"https://relay.example/a/b/", "t", "wss://relay.example/a/b/v2/tunnels/t/bridge?targetDeviceID=dev%20%26%3D"},
      {"WSS://relay.example", "a/b?c#d", "wss://relay.example/v2/tunnels/a%2Fb%3Fc%23d/bridge?targetDeviceID=dev%20%26%3D"},
      {"ws://localhost:9/", "x", "ws://localhost:9/v2/tunnels/x/bridge?targetDeviceID=dev%20%26%3D"},
      {"http://[::1]:9", "x", "ws://[::1]:9/v2/tunnels/x/bridge?targetDeviceID=dev%20%26%3D"},
      {"http://relay.example", "t", std::nullopt},  // the token would travel in clear
      {"ws://10.0.0.1", "t", std::nullopt},
      {"ftp://relay.example", "t", std::nullopt},
      {"relay.example", "t", std::nullopt},
      {"https://", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    DirectRelayWebSocketBridgeConfiguration configuration;
    configuration.relayBaseURL = c.base;
    configuration.tunnelID = c.tunnel;
    // The space, ampersand and equals sign must be escaped as %20%26%3D, or they would break up
    // the query.
    configuration.targetDeviceID = "dev &=";
    if (c.expected) {
      EXPECT_EQ(DirectRelayWebSocketBridge::bridgeURL(configuration), *c.expected) << c.base;
    } else {
      try {
        DirectRelayWebSocketBridge::bridgeURL(configuration);
        // Reached only if bridgeURL() returned instead of throwing.
        ADD_FAILURE() << c.base << " was accepted";
      } catch (const DirectRelayWebSocketBridgeError& error) {
        EXPECT_EQ(error, DirectRelayWebSocketBridgeError::invalidURL(c.base));
        EXPECT_EQ(std::string(error.what()), "Invalid relay v2 bridge URL: " + c.base);
      }
    }
  }
}

// The clean-up happens in the constructor, before any start(). It goes by file name: the upload-
// and response- files are removed, and another file in the same folder stays.
TEST(DirectRelayWebSocketBridge, ANewBridgeReportsNothingYetAndClearsLeftoverSpoolFiles) {
  TemporaryFolder state;
  state.write("kestrova-relay-spool/upload-left", "x", 0600);
  state.write("kestrova-relay-spool/response-left", "x", 0600);
  state.write("kestrova-relay-spool/keep-me", "x", 0600);
  DirectRelayWebSocketBridgeConfiguration configuration;
  configuration.relayBaseURL = "https://relay.example";
  configuration.spoolParentDirectory = state.path();
  DirectRelayWebSocketBridge bridge(configuration);
  EXPECT_FALSE(std::filesystem::exists(state / "kestrova-relay-spool/upload-left"));
  EXPECT_FALSE(std::filesystem::exists(state / "kestrova-relay-spool/response-left"));
  EXPECT_TRUE(std::filesystem::exists(state / "kestrova-relay-spool/keep-me"));
  const auto status = bridge.status(true);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.bridgedRequestCount, 0);
  EXPECT_EQ(status.connectionCount, 0);
  EXPECT_EQ(status.lastError, std::nullopt);
}

}  // namespace direct_relay_web_socket_bridge_test
}  // namespace kestrova
