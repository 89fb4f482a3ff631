#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/TLSIdentityImport.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace lan_tls_server_test {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using testing::StubRouter;
using testing::TLSTestClient;
using testing::TLSTestIdentity;
using testing::eventually;

class LanTLSServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { identity = new TLSTestIdentity(); }
  static void TearDownTestSuite() {
    delete identity;
    identity = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(identity->ok()) << identity->errors();
    options.host = "127.0.0.1";
    options.port = 0;
    options.snapshotDirectory = identity->folder() / "snapshot";
    LanFileAPIServerTLSConfig tls;
    tls.port = 0;
    tls.identityPKCS12URL = identity->path("identity.p12");
    tls.identityPassword = TLSTestIdentity::password;
    options.tlsConfig = tls;
    options.clock = &clock;
    options.connectionIOTimeout = 5s;
    router = std::make_shared<StubRouter>();
  }

  LanFileAPIServer& startServer() {
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(router);
    server->start();
    if (options.tlsConfig) {
      EXPECT_TRUE(eventually([&] { return server->isTLSRunning(); }));
    }
    return *server;
  }

  std::uint16_t httpsPort() const { return server->boundHTTPSPort().value_or(0); }

  static inline TLSTestIdentity* identity = nullptr;
  // The pauses between failed identity imports move this clock instead of taking real time.
  FakeClock clock{FakeClock::Waits::advanceTheClock};
  LanFileAPIServerOptions options;
  std::shared_ptr<StubRouter> router;
  std::unique_ptr<LanFileAPIServer> server;
};

const std::string keepAliveRequest = "GET /kestrova/v1/status HTTP/1.1\r\nHost: mac\r\nX-Kestrova-Keep-Alive: 1\r\n\r\n";

TEST_F(LanTLSServer, CurlReachesItWithTheCertificateMadeByTheOpensslCommand) {
  startServer();
  const std::string url = "https://127.0.0.1:" + std::to_string(httpsPort()) + "/kestrova/v1/status";
  const auto fetched = testing::runTool(identity->folder(), {"curl", "-sS", "--cacert", identity->path("cert.pem"), url});
  EXPECT_EQ(fetched.exitStatus, 0) << fetched.output;
  EXPECT_EQ(fetched.output, "hello\n");

  // A client that does not know the certificate is refused by its own check, as it should be.
  const auto untrusted = testing::runTool(identity->folder(), {"curl", "-sS", url});
  EXPECT_NE(untrusted.exitStatus, 0);
}

TEST_F(LanTLSServer, SpeaksTLS12OrLaterAndNothingOlder) {
  startServer();
  const std::string target = "127.0.0.1:" + std::to_string(httpsPort());
  const auto modern = testing::runTool(identity->folder(), {"openssl", "s_client", "-connect", target, "-brief"});
  EXPECT_EQ(modern.exitStatus, 0) << modern.output;
  EXPECT_NE(modern.output.find("Protocol version: TLSv1.3"), std::string::npos) << modern.output;
  const auto twelve = testing::runTool(identity->folder(), {"openssl", "s_client", "-connect", target, "-brief", "-tls1_2"});
  EXPECT_NE(twelve.output.find("Protocol version: TLSv1.2"), std::string::npos) << twelve.output;
  const auto older = testing::runTool(identity->folder(), {"openssl", "s_client", "-connect", target, "-brief",
                                                           "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_EQ(older.output.find("Protocol version: TLSv1.1"), std::string::npos) << older.output;
}

TEST_F(LanTLSServer, AnswersExactly256KeepAliveRequestsThenCloses) {
  startServer();
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  int answered = 0;
  for (int sent = 0; sent < 300; ++sent) {
    if (!client.send(keepAliveRequest)) break;
    const auto answer = client.readAnswer();
    if (!answer) break;
    ++answered;
    const bool last = answered == LanFileAPIServer::maxRequestsPerTLSConnection;
    ASSERT_NE(answer->find(last ? "Connection: close\r\n" : "Connection: keep-alive\r\n"), std::string::npos)
        << "answer " << answered << ": " << *answer;
  }
  EXPECT_EQ(answered, 256);
  EXPECT_TRUE(client.endsWithoutMoreData());
}

TEST_F(LanTLSServer, ClosesAfterARequestThatArrivedWithAnotherInTheSameRead) {
  // A big first answer and an unread second request: closing too early would reset the connection
  // and lose the end of the answer, so the peer must get every byte before the close.
  router->handler = [](HTTPRequest&) { return HTTPResponse::text(200, "OK", std::string(4 << 20, 'x')); };
  startServer();
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  ASSERT_TRUE(client.send(keepAliveRequest + keepAliveRequest));
  std::this_thread::sleep_for(200ms);  // the server finishes writing while the client is not reading
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(answer->size() - answer->find("\r\n\r\n") - 4, std::size_t{4} << 20);
  EXPECT_TRUE(client.endsWithoutMoreData());
  EXPECT_EQ(router->seen.size(), 1u);
  EXPECT_TRUE(eventually([&] { return server->tlsConnectionsClosing() == 0; }));
}

TEST_F(LanTLSServer, LogsAConnectionWhoseServingThrowsAndGivesItsSlotBack) {
  std::mutex logLock;
  std::vector<std::string> logged;
  options.log = [&](std::string_view key, std::string_view message) {
    std::lock_guard guard(logLock);
    logged.push_back(std::string(key) + " | " + std::string(message));
  };
  router->gateThrows = true;
  startServer();
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  ASSERT_TRUE(client.send(keepAliveRequest));
  EXPECT_FALSE(client.readAnswer().has_value());
  // The slot goes back after the line is written.
  ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
  server.reset();  // no thread of it is left to log
  EXPECT_EQ(logged, std::vector<std::string>{"lan-api-connection-failed | LAN API connection failed (HTTPS): gate broke"});
}

// Holds every request inside the route table until released, so that connections keep their slots.
class HoldingRouter final : public LanRequestRouter {
 public:
  bool preBodyAuthorization(const HTTPRequest&, LanRequestLogRecord*) override { return true; }
  HTTPResponse routeResponse(HTTPRequest&, LanRequestLogRecord*) override {
    std::unique_lock guard(lock_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
    return HTTPResponse::text(200, "OK", "held\n");
  }
  bool itemIndexAttached() const override { return false; }
  LanFileRouteShape fileRouteShape(std::string_view) const override { return LanFileRouteShape::other; }

  bool waitUntilInside(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return inside_ >= count; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool released_ = false;
};

TEST_F(LanTLSServer, GivesThe65thConnectionTheOverCapacityAnswerWhileTheOthersKeepTheirSlots) {
  auto holding = std::make_shared<HoldingRouter>();
  server = std::make_unique<LanFileAPIServer>(options);
  server->setRouter(holding);
  server->start();
  ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));
  // Whatever happens below, the held requests are let go before the server is torn down.
  struct ReleaseOnExit {
    HoldingRouter& router;
    ~ReleaseOnExit() { router.release(); }
  } releaseOnExit{*holding};

  // Half of the slots held over plain HTTP, half over TLS: the two listeners share them. Each half
  // comes from an address of its own, which may hold half of the slots.
  std::vector<int> plainClients;
  std::vector<std::unique_ptr<TLSTestClient>> tlsClients;
  const std::string request = "GET /x HTTP/1.1\r\n\r\n";
  for (int index = 0; index < 32; ++index) {
    const int fd = TLSTestClient::connectTCP(*server->lastBoundHTTPPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    plainClients.push_back(fd);
    auto client = std::make_unique<TLSTestClient>();
    ASSERT_TRUE(client->connect(httpsPort(), 10s, "127.0.0.2"));
    ASSERT_TRUE(client->send(request));
    tlsClients.push_back(std::move(client));
  }
  ASSERT_TRUE(holding->waitUntilInside(64));
  EXPECT_EQ(server->connectionSlots().inUse(), 64);

  // Every connection is busy answering, so none gives its slot up to a third address.
  TLSTestClient overflow;
  ASSERT_TRUE(overflow.connect(httpsPort(), 10s, "127.0.0.3"));
  EXPECT_EQ(overflow.readAnswer(), std::string(LanHTTPListener::overCapacityResponse));
  EXPECT_TRUE(overflow.endsWithoutMoreData());
  EXPECT_EQ(server->connectionSlots().inUse(), 64);

  holding->release();
  for (auto& client : tlsClients) {
    const auto answer = client->readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ends_with("held\n"));
  }
  for (const int fd : plainClients) {
    EXPECT_TRUE(testing::SocketPair::readToEnd(fd).ends_with("held\n"));
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
}

// True once the server has closed `fd` (whatever of its handshake it sent first); false when it
// stays open for half a minute, which only a connection the server forgot does.
bool closedByServer(int fd) {
  const timeval ceiling{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ceiling, sizeof ceiling);
  char buffer[4096];
  ssize_t received = 0;
  while ((received = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  return received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(LanTLSServer, LetsHandshakesPastTheirPeersBoundWaitForAPlaceWithinTheirDeadline) {
  options.tlsHandshakeTimeout = 5s;
  startServer();
  const std::size_t cap = LanFileAPIServer::maxTLSHandshakesPerPeer;
  // Handshakes stalled after their ClientHello hold every place of their address; a real client
  // from it waits for one.
  std::vector<int> silent;
  for (std::size_t index = 0; index < cap; ++index) {
    silent.push_back(TLSTestClient::connectStalledAfterClientHello(httpsPort()));
  }
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == cap; }));
  TLSTestClient waiting;
  bool connected = false;
  std::thread client([&] { connected = waiting.connect(httpsPort(), 5s); });
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesWaiting() == 1; }));
  ::close(silent.front());  // its handshake fails at once, and the place goes to the waiting client
  client.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(waiting.send("GET /kestrova/v1/status HTTP/1.1\r\n\r\n"));
  const auto answer = waiting.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  for (std::size_t index = 1; index < cap; ++index) EXPECT_TRUE(closedByServer(silent[index]));
  for (std::size_t index = 1; index < cap; ++index) ::close(silent[index]);
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == 0; }));

  // Waiting counts against the deadline: a stalled connection that waits is closed with it.
  silent.clear();
  for (std::size_t index = 0; index <= cap; ++index) {
    silent.push_back(TLSTestClient::connectStalledAfterClientHello(httpsPort()));
  }
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesWaiting() == 1; }));
  for (const int fd : silent) EXPECT_TRUE(closedByServer(fd));
  EXPECT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == 0 && server->tlsHandshakesWaiting() == 0; }));
  for (const int fd : silent) ::close(fd);
}

TEST_F(LanTLSServer, LeavesHandshakesToOtherPeersWhileOnePeerHoldsStalledHandshakes) {
  // Far longer than the test runs: the phone must not wait for the stalled handshakes to end.
  options.tlsHandshakeTimeout = 120s;
  options.descriptorLimit = 65536;  // room for every one of them to wait
  startServer();  // 64 handshakes at once
  // 127.0.0.2 opens as many connections stalled after their ClientHello as there are places.
  std::vector<int> silent;
  for (std::size_t index = 0; index < options.maxTLSHandshakes; ++index) {
    const int fd = TLSTestClient::connectStalledAfterClientHello(httpsPort(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const std::size_t cap = LanFileAPIServer::maxTLSHandshakesPerPeer;
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesWaiting() == silent.size() - cap; }));
  EXPECT_EQ(server->tlsHandshakesInFlight(), cap);

  // A phone on 127.0.0.1 is served while they wait; its client gives up after 30 s.
  TLSTestClient phone;
  ASSERT_TRUE(phone.connect(httpsPort(), 30s));
  ASSERT_TRUE(phone.send("GET /kestrova/v1/status HTTP/1.1\r\n\r\n"));
  const auto answer = phone.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  for (const int fd : silent) ::close(fd);
}

TEST_F(LanTLSServer, ServesAPhoneWhileTwentyAddressesHoldFourStalledHandshakesEach) {
  // The stalled handshakes outlast the test; the phone's client gives up after 30 s.
  options.tlsHandshakeTimeout = 120s;
  startServer();
  std::vector<int> silent;
  for (int address = 1; address <= 20; ++address) {
    const std::string source = "127.0.2." + std::to_string(address);
    for (std::size_t index = 0; index < LanFileAPIServer::maxTLSHandshakesPerPeer; ++index) {
      const int fd = TLSTestClient::connectStalledAfterClientHello(httpsPort(), source.c_str());
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
  }
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == options.maxTLSHandshakes; }));
  for (int call = 1; call <= 10; ++call) {
    TLSTestClient phone;
    ASSERT_TRUE(phone.connect(httpsPort(), 30s)) << "call " << call;
    ASSERT_TRUE(phone.send("GET /kestrova/v1/status HTTP/1.1\r\n\r\n"));
    const auto answer = phone.readAnswer();
    ASSERT_TRUE(answer.has_value()) << "call " << call;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  }
  for (const int fd : silent) ::close(fd);
}

// Each handshake holds a thread while it runs; once a burst of them ends, the threads grown for it
// go within a few seconds. The ceiling stays below the ten seconds a pool keeps an idle thread by
// default, so that a pool back to its default would not pass.
TEST_F(LanTLSServer, GivesBackTheHandshakeThreadsGrownForABurstSoonAfterItEnds) {
  options.tlsHandshakeTimeout = 120s;
  startServer();
  const std::string threadName = "lan-api.tls-hs";
  ASSERT_EQ(testing::threadsNamed(::getpid(), threadName), 1u) << "the one kept idle";
  std::vector<int> stalled;
  for (int address = 1; address <= 16; ++address) {
    const std::string source = "127.0.3." + std::to_string(address);
    for (std::size_t index = 0; index < LanFileAPIServer::maxTLSHandshakesPerPeer; ++index) {
      const int fd = TLSTestClient::connectStalledAfterClientHello(httpsPort(), source.c_str());
      ASSERT_GE(fd, 0);
      stalled.push_back(fd);
    }
  }
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == options.maxTLSHandshakes; }));
  EXPECT_TRUE(eventually([&] { return testing::threadsNamed(::getpid(), threadName) >= options.maxTLSHandshakes; }))
      << "one thread a handshake";
  for (const int fd : stalled) ::close(fd);
  ASSERT_TRUE(eventually([&] { return server->tlsHandshakesInFlight() == 0; }));
  EXPECT_TRUE(eventually([&] { return testing::threadsNamed(::getpid(), threadName) == 1; }, 8s))
      << testing::threadsNamed(::getpid(), threadName) << " handshake threads 8 s after the burst";
}

// Answers both status routes with an empty document.
// A client whose TLS library writes small records (256 bytes of plaintext each) sends its whole
// request before it reads: the refusal of its body, and of a head over the size cap, must still
// reach it, so the close waits for what it sends, counted as plaintext.
TEST_F(LanTLSServer, AClientWritingSmallRecordsReadsTheRefusalOfItsBodyOrOfItsHeadEveryTime) {
  startServer();
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"a body over the limit, refused unread",
       "POST /kestrova/v1/snapshot/refresh HTTP/1.1\r\nHost: mac\r\nContent-Length: 2097152\r\n\r\n" +
           std::string(2097152, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"a head over its size cap, refused before it was read whole",
       "GET /kestrova/v1/status HTTP/1.1\r\nHost: mac\r\nX-Filler: " + std::string(262144, 'h') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  constexpr std::size_t recordSize = 256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 10; ++round) {
      TLSTestClient client;
      ASSERT_TRUE(client.connect(httpsPort(), 20s));
      bool sent = true;
      for (std::size_t at = 0; sent && at < c.request.size(); at += recordSize) {
        sent = client.send(c.request.substr(at, recordSize));
      }
      EXPECT_TRUE(sent) << "round " << round << ": the connection was reset under the request";
      const auto answer = client.readAnswer();
      ASSERT_TRUE(answer) << "round " << round << ": no answer";
      EXPECT_TRUE(answer->starts_with(c.statusLine + "\r\n")) << answer->substr(0, 60);
    }
  }
  EXPECT_EQ(router->authorizationCalls, 10) << "only the requests with a whole head were checked";
}

class EmptyStatus final : public LanStatusRouteHandler {
 public:
  HTTPResponse statusJSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
  HTTPResponse statusV2JSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
};

TEST_F(LanTLSServer, AnswersEveryOneOfAPhonesManyParallelSignedRequests) {
  // A paired phone, as the agent serves one: its requests are signed against the registry and its
  // answers sealed.
  testing::SimulatedPhone phone;
  const auto registryFile = identity->folder() / "parallel-paired-devices.json";
  phone.writeRegistry(registryFile);
  LanRequestAuthorizer::Options authorizerOptions;
  authorizerOptions.encryptedResponseConfig = phone.registryBase();
  authorizerOptions.deviceRegistryFile = registryFile;
  authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
  auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
  auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
      phone.registryBase(), MacIdentityKeyStore::loadOrCreate(identity->folder() / "parallel-mac-identity.json"),
      registryFile, authorizer});
  LanRouteTable::Options tableOptions;
  tableOptions.authorizer = authorizer;
  tableOptions.security = exchange;
  tableOptions.status = std::make_shared<EmptyStatus>();
  tableOptions.hasSealingSettings = true;
  options.deviceRegistryFile = registryFile;
  options.sealer = exchange;
  server = std::make_unique<LanFileAPIServer>(options);
  server->setRouter(std::make_shared<LanRouteTable>(tableOptions));
  server->start();
  ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));

  // 16 threads from one address, each sending 20 requests on connections of their own: far more
  // handshakes at once than one address may run, so most of them wait their turn.
  constexpr int threads = 16;
  constexpr int requestsEach = 20;
  std::atomic<int> answered{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] {
      for (int index = 0; index < requestsEach; ++index) {
        const auto sequence = static_cast<std::uint64_t>(thread * 1000 + index + 1);
        const auto sent = phone.send("GET", "/kestrova/v1/status", "", sequence, SystemClock::shared().now(), false);
        TLSTestClient client;
        std::optional<std::string> answer;
        if (client.connect(httpsPort(), 20s) && client.send(testing::SimulatedPhone::wire(sent))) {
          answer = client.readAnswer();
        }
        if (answer && answer->starts_with("HTTP/1.1 200 OK\r\n")) {
          ++answered;
        } else {
          std::lock_guard guard(failuresLock);
          failures.push_back(answer ? answer->substr(0, 40) : std::string("no answer"));
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), threads * requestsEach);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

// A chunk of an upload with its signature header, asking to keep the connection; the stub router
// takes every path ending in "/chunks" for an upload route.
std::string signedChunk(const std::string& body, bool expectContinue = false) {
  return "PUT /kestrova/v1/files/f/chunks HTTP/1.1\r\nHost: mac\r\nX-Kestrova-Keep-Alive: 1\r\n"
         "X-Kestrova-Auth-Signature: c2lnbmVk\r\n" +
         std::string(expectContinue ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t index = 0; index < size; ++index) text[index] = static_cast<char>((index * 131 + seed) >> 3);
  return text;
}

TEST_F(LanTLSServer, ReadsAChunkSentRightBehindAnotherWhileAnsweringItWithEveryByteHashAndOpening) {
  // The first answer is slow, so the chunks behind it arrive while it is made. One chunk is larger
  // than what is read ahead, which the connection's own reads finish, and the last is tiny.
  std::atomic<int> handled{0};
  // "Opening" ahead gives the head's path, the body's hash and whether the reader was handed every
  // byte in order before the whole body, so the route sees what it was done on.
  class HashingReader final : public AheadBodyReader {
   public:
    explicit HashingReader(std::string path) : path_(std::move(path)) {}
    void received(ByteView soFar) override {
      // Slow at first, so the body is whole and taken by its request while this reader still works.
      if (seen_.empty()) std::this_thread::sleep_for(200ms);
      inOrder_ = inOrder_ && soFar.size() > seen_.size() && std::equal(seen_.begin(), seen_.end(), soFar.begin());
      seen_.assign(soFar.begin(), soFar.end());
    }
    std::optional<Bytes> finish(ByteView whole) override {
      inOrder_ = inOrder_ && std::equal(seen_.begin(), seen_.end(), whole.begin());
      return bytesOf(path_ + " " + Hex::encode(Sha256::hash(whole)) + (inOrder_ ? "" : " (out of order)"));
    }

   private:
    std::string path_;
    Bytes seen_;
    bool inOrder_ = true;
  };
  router->openAhead = [](const HTTPRequest& head) { return std::make_unique<HashingReader>(head.path); };
  router->handler = [&](HTTPRequest& request) {
    if (handled++ == 0) std::this_thread::sleep_for(100ms);
    const auto opened = request.bodyOpenedAhead ? request.bodyOpenedAhead() : std::nullopt;
    return HTTPResponse::text(200, "OK", request.bodySHA256Hex() + "|" + (opened ? textOf(*opened) : "none"));
  };
  // Made before the connection, whose idle time-out a slow build under load could otherwise reach.
  const std::vector<std::string> bodies{patterned(300'000, 1), patterned(1'200'000, 2), patterned(5'000'000, 3),
                                        patterned(10, 4)};
  std::string sent;
  for (const auto& body : bodies) sent += signedChunk(body);
  startServer();
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  // Sent whole before any answer is read: the answers are small enough to wait in the socket.
  ASSERT_TRUE(client.send(sent));
  // The first is read before anything is answered and the third does not fit what is read ahead:
  // only the second and the last are opened ahead.
  const bool openedAhead[] = {false, true, false, true};
  for (std::size_t index = 0; index < bodies.size(); ++index) {
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer.has_value());
    const std::string hash = Hex::encode(Sha256::hash(bodies[index]));
    const std::string opened = openedAhead[index] ? "/kestrova/v1/files/f/chunks " + hash : "none";
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + hash + "|" + opened)) << index << ": " << answer->substr(0, 300);
  }
  std::lock_guard guard(router->lock);
  ASSERT_EQ(router->seen.size(), bodies.size());
  for (std::size_t index = 0; index < bodies.size(); ++index) {
    EXPECT_EQ(viewOf(router->seen[index].body), bodies[index]) << "chunk " << index;
  }
}

TEST_F(LanTLSServer, AnswersAChunkBehindAnotherThatWaitsForTheGoAheadBeforeItsBody) {
  // Only the head of the second chunk comes behind the first: its body follows "100 Continue", so
  // the reading ahead must give the connection back without waiting for it.
  const std::string first = patterned(200'000, 5);
  const std::string second = patterned(100'000, 6);
  const std::string secondRequest = signedChunk(second, true);
  const std::size_t headLength = secondRequest.size() - second.size();
  startServer();
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  ASSERT_TRUE(client.send(signedChunk(first) + secondRequest.substr(0, headLength)));
  const auto firstAnswer = client.readAnswer();
  ASSERT_TRUE(firstAnswer.has_value());
  EXPECT_NE(firstAnswer->find("200 OK"), std::string::npos);
  const auto goAhead = client.readAnswer();
  ASSERT_TRUE(goAhead.has_value());
  EXPECT_EQ(*goAhead, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send(second));
  const auto secondAnswer = client.readAnswer();
  ASSERT_TRUE(secondAnswer.has_value());
  EXPECT_NE(secondAnswer->find("200 OK"), std::string::npos);
  std::lock_guard guard(router->lock);
  ASSERT_EQ(router->seen.size(), 2u);
  EXPECT_EQ(router->seen[1].bodySHA256Hex(), Hex::encode(Sha256::hash(second)));
}

// A server whose first answer takes a while, so that the part of a second chunk sent behind the
// first is read ahead meanwhile; the answers say the body's hash and what was opened ahead.
class LanTLSServerChunkBehind : public LanTLSServer {
 protected:
  void SetUp() override {
    LanTLSServer::SetUp();
    router->openAhead = [this](const HTTPRequest&) {
      class Opened final : public AheadBodyReader {
       public:
        explicit Opened(std::atomic<std::size_t>& seen) : seen_(seen) {}
        void received(ByteView soFar) override { seen_ = soFar.size(); }
        std::optional<Bytes> finish(ByteView) override { return bytesOf("opened"); }

       private:
        std::atomic<std::size_t>& seen_;
      };
      return std::make_unique<Opened>(aheadSeen);
    };
    router->handler = [this](HTTPRequest& request) {
      if (handled++ == 0) whileAnsweringTheFirst();
      const auto opened = request.bodyOpenedAhead ? request.bodyOpenedAhead() : std::nullopt;
      return HTTPResponse::text(200, "OK", request.bodySHA256Hex() + "|" + (opened ? textOf(*opened) : "none"));
    };
  }
  // The readers opened ahead write to this fixture until the server is gone.
  void TearDown() override { server.reset(); }

  // Sends the first chunk and `second`'s request up to half its body, and reads the first answer.
  void sendFirstAndHalfOfSecond(TLSTestClient& client, const std::string& second) {
    const std::string first = patterned(100'000, 7);
    const std::string secondRequest = signedChunk(second);
    // The client waits longer than two of the server's waits, so a refusal that came late shows as late.
    ASSERT_TRUE(client.connect(httpsPort(), std::chrono::seconds(60)));
    ASSERT_TRUE(client.send(signedChunk(first) + secondRequest.substr(0, secondRequest.size() - second.size() / 2)));
    const auto firstAnswer = client.readAnswer();
    ASSERT_TRUE(firstAnswer.has_value());
    EXPECT_TRUE(firstAnswer->ends_with(Hex::encode(Sha256::hash(first)) + "|none"));
  }
  // How many bytes of `second`'s body sendFirstAndHalfOfSecond() sends.
  static std::size_t halfSent(const std::string& second) { return second.size() - second.size() / 2; }

  // Once the reader opened ahead has been handed `bytes` of the body: the reading ahead has them.
  bool readAheadHas(std::size_t bytes) {
    return eventually([&] { return aheadSeen.load() >= bytes; });
  }

  // What the first answer does before it is given: by default it takes half a second, for the
  // bytes behind it to be read ahead.
  std::function<void()> whileAnsweringTheFirst = [] { std::this_thread::sleep_for(500ms); };
  std::atomic<int> handled{0};
  std::atomic<std::size_t> aheadSeen{0};  // the body bytes handed to the reader opened ahead so far
  // For the tests that drive the connections' reads: they wait until the test moves it.
  FakeClock readClock;
};

TEST_F(LanTLSServerChunkBehind, TakesOverAChunkWhoseBodyKeepsComingPastTheWaitForTheReadingAhead) {
  // The connection waits for a request under way to be read ahead whole only as long as one read of
  // its own would wait; then it reads the rest itself, and nothing opened ahead goes with the body.
  // The rest comes in pieces a step apart on the clock the reads wait on, past the end of that wait.
  constexpr auto timeout = 2s;
  constexpr auto step = 500ms;
  options.connectionIOTimeout = timeout;
  options.tlsReadClock = &readClock;
  const std::string second = patterned(300'000, 8);
  // The first answer is made a step after the start of the second chunk was read ahead.
  whileAnsweringTheFirst = [&] {
    EXPECT_TRUE(readAheadHas(halfSent(second)));
    readClock.advance(step);
  };
  startServer();
  TLSTestClient client;
  sendFirstAndHalfOfSecond(client, second);
  ASSERT_EQ(readClock.nextWait(), microseconds(timeout)) << "the wait for the reading ahead";

  const std::string rest = second.substr(halfSent(second));
  const std::size_t pieces = 6;
  const auto piecesWithinTheWait = static_cast<std::size_t>(timeout / step - 1);
  for (std::size_t index = 0; index < pieces; ++index) {
    readClock.advance(step);
    if (index == piecesWithinTheWait) {
      // The wait is over: the connection reads the rest itself, until one time-out after the last
      // piece the reading ahead got.
      ASSERT_EQ(readClock.nextWait(), microseconds(timeout - step)) << "the connection's own read";
    }
    const std::size_t from = rest.size() * index / pieces;
    const std::size_t to = rest.size() * (index + 1) / pieces;
    ASSERT_TRUE(client.send(rest.substr(from, to - from)));
    if (index < piecesWithinTheWait) {
      ASSERT_TRUE(readAheadHas(halfSent(second) + to)) << "the connection gave the reading ahead up at piece " << index;
    }
  }
  const auto secondAnswer = client.readAnswer();
  ASSERT_TRUE(secondAnswer.has_value());
  EXPECT_TRUE(secondAnswer->ends_with(Hex::encode(Sha256::hash(second)) + "|none")) << secondAnswer->substr(0, 300);
  std::lock_guard guard(router->lock);
  ASSERT_EQ(router->seen.size(), 2u);
  EXPECT_EQ(viewOf(router->seen[1].body), second);
}

TEST_F(LanTLSServerChunkBehind, RefusesAChunkWhoseBodyStallsOneIOTimeoutAfterTheReadThatWaitsForIt) {
  // The wait for the reading ahead and the connection's own reads after it are one wait for the
  // peer, a time-out from the read that waits (not from the peer's last bytes, a second before).
  // The peer stalls; the test moves the clock the reads wait on.
  constexpr auto timeout = 8s;
  options.connectionIOTimeout = timeout;
  options.tlsReadClock = &readClock;
  const std::string second = patterned(300'000, 9);
  whileAnsweringTheFirst = [&] {
    EXPECT_TRUE(readAheadHas(halfSent(second)));
    readClock.advance(1s);
  };
  startServer();
  TLSTestClient client;
  sendFirstAndHalfOfSecond(client, second);
  ASSERT_EQ(readClock.nextWait(), microseconds(timeout));
  readClock.advance(timeout - 1ms);
  ASSERT_EQ(readClock.nextWait(), microseconds(1ms)) << "the stalled body was refused before the peer's wait ended";
  readClock.advance(1ms);
  const auto refusal = client.readAnswer();
  ASSERT_TRUE(refusal.has_value()) << "the reading ahead and the connection's own reads waited one time-out each";
  EXPECT_TRUE(refusal->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *refusal;
  EXPECT_TRUE(client.endsWithoutMoreData());
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
}

TEST_F(LanTLSServerChunkBehind, AnswersAWholeChunkWhoseClientHalfClosesPartWayThroughTheNext) {
  // The client ends its sending (no close_notify) behind half of the second chunk: the first is
  // still answered, the one cut off is refused, and the connection closes. A small first chunk
  // comes in the same read as its head and the start of the next; a large one is read whole
  // before the end of the stream is met, by the reading ahead.
  startServer();
  for (const std::size_t firstSize : {std::size_t{2'000}, std::size_t{100'000}}) {
    SCOPED_TRACE(firstSize);
    handled = 0;
    const std::string first = patterned(firstSize, 10);
    const std::string secondRequest = signedChunk(patterned(300'000, 11));
    TLSTestClient client;
    ASSERT_TRUE(client.connect(httpsPort()));
    ASSERT_TRUE(client.send(signedChunk(first) + secondRequest.substr(0, secondRequest.size() / 2)));
    client.halfClose();
    const auto firstAnswer = client.readAnswer();
    ASSERT_TRUE(firstAnswer.has_value()) << "the whole chunk went unanswered";
    EXPECT_TRUE(firstAnswer->starts_with("HTTP/1.1 200 OK\r\n")) << firstAnswer->substr(0, 200);
    EXPECT_TRUE(firstAnswer->ends_with(Hex::encode(Sha256::hash(first)) + "|none"));
    // Behind an answer that says "keep-alive" the cut-off chunk is refused; the answer to a chunk
    // read together with bytes of the next already says "close".
    if (firstAnswer->find("Connection: keep-alive\r\n") != std::string::npos) {
      const auto refusal = client.readAnswer();
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *refusal;
    }
    EXPECT_TRUE(client.endsWithoutMoreData());
    EXPECT_EQ(handled.load(), 1);
  }
}

TEST_F(LanTLSServer, TurnsOffSegmentDelayOnAcceptedSockets) {
  // Records what accept gave, so the test can look at the server's end of each connection.
  class RecordingAcceptor final : public SocketAcceptor {
   public:
    Accepted accept(int listenFd) override {
      const auto accepted = SystemSocketAcceptor::shared().accept(listenFd);
      if (accepted.fd >= 0) lastFd = accepted.fd;
      return accepted;
    }
    std::atomic<int> lastFd{-1};
  };
  RecordingAcceptor acceptor;
  options.acceptor = &acceptor;
  // The server's accept threads use the acceptor until it is gone, so it goes first.
  struct StopServerOnExit {
    std::unique_ptr<LanFileAPIServer>& server;
    ~StopServerOnExit() { server.reset(); }
  } stopServerOnExit{server};
  startServer();
  const auto noDelay = [](int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
  };
  struct Case {
    const char* listener;
    std::uint16_t port;
  };
  const Case cases[] = {{"plain", *server->lastBoundHTTPPort()}, {"TLS", httpsPort()}};
  for (const auto& c : cases) {
    acceptor.lastFd = -1;
    // A silent client keeps the server's end open (reading the head, or in the handshake).
    const int client = TLSTestClient::connectTCP(c.port);
    ASSERT_GE(client, 0) << c.listener;
    EXPECT_TRUE(eventually([&] { return acceptor.lastFd >= 0 && noDelay(acceptor.lastFd); })) << c.listener;
    ::close(client);
  }
}

TEST_F(LanTLSServer, GivesTheSlotBackBeforeTheRequestLogTakesTheLine) {
  // The log is a FIFO that nobody reads yet, as slow as a log can be: writing to it waits for a reader.
  testing::TemporaryFolder logs;
  for (const bool overTLS : {false, true}) {
    const auto fifo = logs / (overTLS ? "tls.jsonl" : "plain.jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    options.requestLog = std::make_shared<LanRequestLog>(fifo, 5242880);
    startServer();
    const std::string request = "GET /kestrova/v1/status HTTP/1.1\r\n\r\n";
    if (overTLS) {
      TLSTestClient client;
      ASSERT_TRUE(client.connect(httpsPort()));
      ASSERT_TRUE(client.send(request));
      const auto answer = client.readAnswer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    } else {
      EXPECT_TRUE(testing::exchangeOverLoopback(*server->lastBoundHTTPPort(), request).starts_with("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; })) << "TLS: " << overTLS;

    // Once read, the line arrives whole.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string line;
    char buffer[4096];
    EXPECT_TRUE(eventually([&] {
      const auto got = ::read(reader, buffer, sizeof buffer);
      if (got > 0) line.append(buffer, static_cast<std::size_t>(got));
      return line.ends_with("\n");
    }));
    ::close(reader);
    EXPECT_NE(line.find(overTLS ? R"("transport":"HTTPS")" : R"("transport":"HTTP")"), std::string::npos) << line;
    server.reset();
  }
}

TEST_F(LanTLSServer, RefusesAClientThatStaysSilentPastTheIOTimeoutAsPlainHTTPDoesThenCloses) {
  options.connectionIOTimeout = 200ms;
  options.receiveTimeout = 200ms;
  startServer();
  // Silent from the start, or in the middle of a head.
  for (const std::string sent : {"", "GET /kestrova/v1/status HTTP/1.1\r\nHost: m"}) {
    const std::string plain = testing::exchangeOverLoopback(*server->lastBoundHTTPPort(), sent);
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain;
    TLSTestClient client;
    ASSERT_TRUE(client.connect(httpsPort()));
    if (!sent.empty()) {
      ASSERT_TRUE(client.send(sent));
    }
    // The client waits 10 s at most, fifty read time-outs.
    const auto answer = client.readAnswer();
    EXPECT_EQ(answer, plain) << "sent: " << sent;
    EXPECT_TRUE(client.endsWithoutMoreData());
  }
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
}

TEST_F(LanTLSServer, EndsAPeerSilentInItsHeadOrPairingBodyAtTheDeadlineWhateverTheReadTimeOut) {
  // The connections' own read time-outs are far past the 10 s deadlines, and past the minute the
  // clients wait for their answer: only the deadlines can end these requests in time.
  options.connectionIOTimeout = 180s;
  options.receiveTimeout = 180s;
  startServer();
  struct Case {
    const char* why;
    bool overTLS;
    std::string sent;
  };
  const Case cases[] = {
      {"pairing body over TLS", true, "POST /kestrova/v2/pair HTTP/1.1\r\nHost: mac\r\nContent-Length: 1000\r\n\r\n{"},
      {"head over TLS", true, "GET /kestrova/v1/status HTTP/1.1\r\nHost: m"},
      {"head over plain HTTP", false, "GET /kestrova/v1/status HTTP/1.1\r\nHost: m"},
  };
  // Side by side, so that the deadlines run together.
  std::vector<std::string> answers(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    clients.emplace_back([&, index] {
      const Case& c = cases[index];
      if (c.overTLS) {
        TLSTestClient client;
        if (!client.connect(httpsPort(), 60s) || !client.send(c.sent)) return;
        answers[index] = client.readAnswer().value_or("(no answer within a minute)");
        return;
      }
      const int fd = TLSTestClient::connectTCP(*server->lastBoundHTTPPort());
      const timeval minute{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
      ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
      answers[index] = testing::SocketPair::readToEnd(fd);
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_TRUE(answers[index].starts_with("HTTP/1.1 400 Bad Request\r\n")) << cases[index].why << ": " << answers[index];
  }
}

TEST_F(LanTLSServer, StartsOrRefusesToStartAsTheIdentityAllows) {
  {
    options.tlsConfig.reset();
    startServer();
    EXPECT_FALSE(server->isTLSRunning());
    EXPECT_FALSE(server->boundHTTPSPort().has_value());
    server.reset();
  }
  SetUp();
  options.tlsConfig->identityPassword = "wrong";
  server = std::make_unique<LanFileAPIServer>(options);
  server->setRouter(router);
  try {
    server->start();
    ADD_FAILURE() << "started with a wrong password";
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to import LAN API TLS identity: OSStatus -25293");
  }
  // The plain listener stays open after the HTTPS start failed.
  EXPECT_TRUE(server->isRunning());
  EXPECT_FALSE(server->isTLSRunning());
  server.reset();

  SetUp();
  options.tlsConfig->identityPKCS12URL = identity->path("missing.p12");
  options.tlsConfig->certificateSHA256 = "00";
  server = std::make_unique<LanFileAPIServer>(options);
  server->setRouter(router);
  EXPECT_THROW(server->start(), std::system_error);  // the read error, before any fallback
}

// An identity store that hands out the test identity under the given certificates.
class FakeIdentityStore final : public LanTLSIdentityStore {
 public:
  std::optional<std::vector<Candidate>> identities() const override { return candidates; }
  std::optional<std::vector<Candidate>> candidates;
};

TEST_F(LanTLSServer, FallsBackToTheStoredIdentityWithTheConfiguredFingerprint) {
  std::ifstream in(identity->path("identity.p12"), std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto imported = TLSIdentityImport::importOnce(bytesOf(archive), TLSTestIdentity::password);
  ASSERT_TRUE(std::holds_alternative<TLSIdentityImport::Imported>(imported));
  const TLSIdentity stored = std::get<TLSIdentityImport::Imported>(imported).identity;
  const Bytes der = stored.certificateDER();
  const std::string hex = Hex::encode(Sha256::hash(der));
  std::string upperWithColons;
  for (std::size_t index = 0; index < hex.size(); index += 2) {
    if (index > 0) upperWithColons += ':';
    upperWithColons += static_cast<char>(std::toupper(hex[index]));
    upperWithColons += static_cast<char>(std::toupper(hex[index + 1]));
  }

  auto store = std::make_shared<FakeIdentityStore>();
  options.tlsIdentityStore = store;
  options.tlsConfig->identityPassword = "wrong";
  struct Case {
    const char* name;
    std::optional<std::vector<LanTLSIdentityStore::Candidate>> candidates;
    std::string fingerprint;
    bool found;
  };
  const Bytes otherDER = bytesOf("another certificate");
  const Case cases[] = {
      {"plain lower-case", std::vector<LanTLSIdentityStore::Candidate>{{der, stored}}, hex, true},
      {"upper-case with colons", std::vector<LanTLSIdentityStore::Candidate>{{otherDER, stored}, {der, stored}},
       upperWithColons, true},
      {"matching certificate without its key", std::vector<LanTLSIdentityStore::Candidate>{{der, std::nullopt}}, hex,
       false},
      {"unreadable certificate", std::vector<LanTLSIdentityStore::Candidate>{{std::nullopt, stored}}, hex, false},
      {"store cannot be searched", std::nullopt, hex, false},
  };
  for (const auto& c : cases) {
    store->candidates = c.candidates;
    options.tlsConfig->certificateSHA256 = c.fingerprint;
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(router);
    EXPECT_EQ(server->storedTLSIdentity(c.fingerprint).has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_NO_THROW(server->start()) << c.name;
      EXPECT_TRUE(eventually([&] { return server->isTLSRunning(); })) << c.name;
    } else {
      EXPECT_THROW(server->start(), LanFileAPIServerError) << c.name;
    }
    server.reset();
  }
}

TEST_F(LanTLSServer, IgnoresTheLateEventsOfARestartedListener) {
  startServer();
  const auto generation = server->tlsListenerGeneration();
  const auto oldPort = httpsPort();
  server->restartTLSListener();
  EXPECT_GT(server->tlsListenerGeneration(), generation);
  ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));
  // The restart joined the old listener's thread, so its late events have all come in by now.
  EXPECT_TRUE(server->isTLSRunning());
  EXPECT_FALSE(LanFileAPIServer::probeTCP("127.0.0.1", oldPort, 0.5));
  TLSTestClient client;
  ASSERT_TRUE(client.connect(httpsPort()));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.readAnswer().has_value());
}

TEST_F(LanTLSServer, MarksAFailedListenerSoTheNextCheckRevalidatesAtOnce) {
  startServer();
  clock.advance(1s);
  EXPECT_FALSE(server->needsListenerRevalidation(clock.now(), 300));
  server->breakTLSListenerForTesting();
  ASSERT_TRUE(eventually([&] { return server->tlsListenerFailed(); }));
  EXPECT_FALSE(server->isTLSRunning());
  EXPECT_TRUE(server->needsListenerRevalidation(clock.now(), 300));
}

}  // namespace lan_tls_server_test
}  // namespace kestrova
