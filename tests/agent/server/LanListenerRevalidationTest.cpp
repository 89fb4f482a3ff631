/*
 * Exercises how a LAN file server checks its own plain and HTTPS listeners, rebinds or restarts a
 * dead one, and decides when the next check is due. A fixture builds a real server on loopback
 * from adjustable options, a shared TLS identity and a hand-moved clock. Most tests start that
 * server, break one listener, call for a revalidation, then compare the reported result with what
 * a real client gets from the port. The last two tests need no server and cover the static probe
 * helpers alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_listener_revalidation_test {

using namespace std::chrono_literals;
using testing::StubRouter;
using testing::TLSTestClient;
using testing::TLSTestIdentity;

// Options are read when the server is built, so a test that wants other settings changes them
// before calling startServer.
class ListenerRevalidation : public ::testing::Test {
 protected:
  // One identity serves the whole suite; tests work on a copy of its archive and leave the
  // original intact.
  static void SetUpTestSuite() { identity = new TLSTestIdentity(); }
  static void TearDownTestSuite() {
    delete identity;
    identity = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(identity->ok()) << identity->errors();
    options.host = "127.0.0.1";
    options.snapshotDirectory = identity->folder() / "snapshot";
    options.clock = &clock;
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity->folder() / "revalidation.p12";
    // A test may spoil this copy without harming later ones. The path is the same for each test,
    // so the copy must overwrite what the previous test left there.
    std::filesystem::copy_file(identity->path("identity.p12"), tls.identityPKCS12URL,
                               std::filesystem::copy_options::overwrite_existing);
    tls.identityPassword = TLSTestIdentity::password;
    options.tlsConfig = tls;
  }

  LanFileAPIServer& startServer() {
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(std::make_shared<StubRouter>());
    server->start();
    // The HTTPS listener reports ready from its own thread; a revalidation before that restarts it.
    if (options.tlsConfig) {
      EXPECT_TRUE(testing::eventually([&] { return server->isTLSRunning(); }));
    }
    return *server;
  }

  // Whether the plain port answers an HTTP request, and the HTTPS port a request over TLS.
  bool plainAnswers() const {
    // Needs a started server: the port is dereferenced without a check.
    const int fd = TLSTestClient::connectTCP(*server->boundPort());
    if (fd < 0) return false;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const bool answered = testing::SocketPair::readToEnd(fd).starts_with("HTTP/1.1 200 OK");
    ::close(fd);
    return answered;
  }
  bool httpsAnswers() const {
    TLSTestClient client;
    // With no bound HTTPS port this tries port 0, where nothing can listen, so the answer is
    // false.
    if (!client.connect(server->boundHTTPSPort().value_or(0))) return false;
    if (!client.send("GET / HTTP/1.1\r\n\r\n")) return false;
    const auto answer = client.readAnswer();
    return answer && answer->starts_with("HTTP/1.1 200 OK");
  }

  static inline TLSTestIdentity* identity = nullptr;
  // Every wait of the server blocks until the test moves this clock; a restarted HTTPS listener's
  // ready report ends the wait for it without that.
  FakeClock clock;
  LanFileAPIServerOptions options;
  // Declared after the clock so that it is destroyed first: the server holds a pointer to that
  // clock.
  std::unique_ptr<LanFileAPIServer> server;
};

TEST_F(ListenerRevalidation, LeavesHealthyListenersAlone) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {  // every interface is probed on loopback
    options.host = host;
    startServer();
    // The generation is compared as well as the flags, so a restart that the result failed to
    // report would still show.
    const auto generation = server->tlsListenerGeneration();
    const auto result = server->revalidateListeners(1);
    // The fields run: plain healthy, plain rebound, HTTPS healthy, HTTPS rebound, errors.
    EXPECT_EQ(result, (LanListenerRevalidation{true, false, true, false, {}})) << host;
    EXPECT_EQ(server->tlsListenerGeneration(), generation) << host;
    server.reset();
  }
}

TEST_F(ListenerRevalidation, RebindsAPlainListenerThatWasKilledOnItsOwnPort) {
  startServer();
  // Read before the break, so that the comparison below can tell a rebind on the same port from
  // one on a new port.
  const auto port = server->boundPort();
  server->breakHTTPListenerForTesting();
  const auto result = server->revalidateListeners(1);
  EXPECT_TRUE(result.httpListenerRebound);
  EXPECT_TRUE(result.httpListenerHealthy);
  EXPECT_FALSE(result.httpsListenerRebound);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(server->boundPort(), port);
  EXPECT_TRUE(plainAnswers());
}

TEST_F(ListenerRevalidation, RestartsAKilledHTTPSListener) {
  startServer();
  server->breakTLSListenerForTesting();
  const auto result = server->revalidateListeners(1);
  EXPECT_EQ(result, (LanListenerRevalidation{true, false, true, true, {}}));
  EXPECT_TRUE(server->isTLSRunning());
  EXPECT_FALSE(server->tlsListenerFailed());
  EXPECT_TRUE(httpsAnswers());
}

TEST_F(ListenerRevalidation, SerialisesOverlappingRevalidationsSoOnlyOneRestartHappens) {
  startServer();
  server->breakTLSListenerForTesting();
  LanListenerRevalidation fromTick;
  LanListenerRevalidation fromWake;
  std::thread tick([&] { fromTick = server->revalidateListeners(1); });
  std::thread wake([&] { fromWake = server->revalidateListeners(1); });
  tick.join();
  wake.join();
  // Either thread may get there first, so only the sum is fixed: 0 would mean no restart, 2 a
  // second, needless one.
  EXPECT_EQ(int(fromTick.httpsListenerRebound) + int(fromWake.httpsListenerRebound), 1);
  EXPECT_EQ(fromTick.httpsListenerHealthy, true);
  EXPECT_EQ(fromWake.httpsListenerHealthy, true);
  EXPECT_TRUE(httpsAnswers());
}

TEST_F(ListenerRevalidation, ReportsAFailedHTTPSRestartAndTriesAgainNextTime) {
  startServer();
  { std::ofstream(options.tlsConfig->identityPKCS12URL, std::ios::trunc) << "not an archive"; }
  // The archive is spoiled before the break, so the restart has to import the bad file; the server
  // itself started from a good one.
  server->breakTLSListenerForTesting();
  // The failed imports pause on the server's clock, which moves only when the test answers a pause.
  auto revalidating = std::async(std::launch::async, [&] { return server->revalidateListeners(1); });
  // Each pass checks the pause requested, then moves the clock by just that much to release the
  // next import attempt. Collecting the result before this loop would block for good, since the
  // revalidation is waiting on the clock.
  for (const auto pause : TLSIdentityImport::retryDelays) {
    EXPECT_EQ(clock.nextWait(), pause);
    clock.advance(pause);
  }
  const auto result = revalidating.get();
  EXPECT_EQ(result, (LanListenerRevalidation{true, false, false, false,
                                             {"https: Failed to import LAN API TLS identity: OSStatus -26275"}}));
  EXPECT_FALSE(server->isTLSRunning());

  // A good archive back at the same path is enough: the next revalidation imports it again without
  // a new server.
  std::filesystem::copy_file(identity->path("identity.p12"), options.tlsConfig->identityPKCS12URL,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(server->revalidateListeners(1).httpsListenerRebound);
  EXPECT_TRUE(httpsAnswers());
}

TEST_F(ListenerRevalidation, WithoutHTTPSSettingsReportsNoHTTPSListener) {
  options.tlsConfig.reset();
  startServer();
  const auto result = server->revalidateListeners(1);
  // HTTPS health is empty here rather than false, which is kept for a configured listener that is
  // down.
  EXPECT_EQ(result, (LanListenerRevalidation{true, false, std::nullopt, false, {}}));
}

TEST_F(ListenerRevalidation, DecidesWhenAPeriodicCheckIsDue) {
  // Built by hand instead of through startServer, because the first check must run before the
  // start.
  server = std::make_unique<LanFileAPIServer>(options);
  server->setRouter(std::make_shared<StubRouter>());
  EXPECT_TRUE(server->needsListenerRevalidation(clock.now(), 300));  // not started
  EXPECT_FALSE(server->boundPort().has_value());
  server->start();
  EXPECT_TRUE(server->boundPort().has_value());
  const Date started = clock.now();
  struct Case {
    std::chrono::seconds since;
    bool due;
  };
  // The interval is inclusive: with 300 seconds, 299 is not yet due and 300 is. The clock stays
  // put; the later time is passed in as an argument.
  for (const auto c : {Case{1s, false}, Case{299s, false}, Case{300s, true}, Case{301s, true}}) {
    EXPECT_EQ(server->needsListenerRevalidation(started + c.since, 300), c.due) << c.since.count();
  }
  server->revalidateListeners(1);  // notes the probe time
  clock.advance(299s);
  EXPECT_FALSE(server->needsListenerRevalidation(clock.now(), 300));
  server->breakHTTPListenerForTesting();
  ASSERT_TRUE(testing::eventually([&] { return !server->isRunning(); }));
  // The clock has not moved since the refusal above, still 299 seconds after the probe, so the
  // dead listener alone makes the check due.
  EXPECT_TRUE(server->needsListenerRevalidation(clock.now(), 300));
}

TEST(ListenerProbe, ConnectsOnlyToListeningIPv4Addresses) {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts these connections; the kernel completes them from the backlog, which is all a
  // connect probe needs.
  ASSERT_EQ(::listen(listening, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  // The bind left the port at 0, so the kernel picked a free one, read back here in host byte
  // order.
  const std::uint16_t open = ntohs(address.sin_port);

  struct Case {
    std::string host;
    std::uint16_t port;
    double timeout;
    bool answers;
  };
  const Case cases[] = {
      {"127.0.0.1", open, 1, true},
      {"127.0.0.1", open, 0, true},  // a time-out below a millisecond still waits one
      {"localhost", open, 1, false},  // names are not resolved
      {"::1", open, 1, false},
      {"127.0.0.1", 1, 1, false},  // nothing listens on port 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanFileAPIServer::probeTCP(c.host, c.port, c.timeout), c.answers) << c.host << ":" << c.port;
  }
  ::close(listening);
}

TEST(ListenerProbe, ProbesLoopbackForAServerOnEveryInterface) {
  // The wildcard is an address to bind, not a destination. A specific host must stay as it is,
  // since a server bound to it does not listen on loopback.
  EXPECT_EQ(LanFileAPIServer::listenerProbeHost("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(LanFileAPIServer::listenerProbeHost("192.168.1.20"), "192.168.1.20");
}

}  // namespace lan_listener_revalidation_test
}  // namespace kestrova
