// A paired phone against peers that churn connections from many addresses: the phone's handshakes,
// its kept-alive connection and its requests are never the ones given up, and a request whose
// connection was given up anyway is never carried out behind the phone's back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent/server/ChurningPeers.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_earned_slots_test {

using namespace std::chrono_literals;
using testing::ChurningPeers;
using testing::SimulatedPhone;
using testing::TLSTestClient;
using testing::TLSTestIdentity;
using testing::eventually;

// The status route as a request that changes something: every request it runs leaves a file named
// after the request's sequence number.
class RecordingStatus final : public LanStatusRouteHandler {
 public:
  explicit RecordingStatus(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  HTTPResponse statusJSON(const HTTPRequest& request) override { return record(request); }
  HTTPResponse statusV2JSON(const HTTPRequest& request) override { return record(request); }

 private:
  HTTPResponse record(const HTTPRequest& request) {
    const auto* sequence = request.header("x-kestrova-sequence");
    if (sequence != nullptr) std::ofstream(folder_ / *sequence) << "ran";
    return HTTPResponse::text(200, "OK", "{}");
  }
  const std::filesystem::path folder_;
};

class EarnedSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { identity = new TLSTestIdentity(); }
  static void TearDownTestSuite() {
    delete identity;
    identity = nullptr;
  }

  // A server whose routes check the paired phone's signatures against the registry; idle
  // connections are kept far longer than the test runs. `descriptorLimit`: what the server's room
  // for waiting connections is derived from.
  void startServer(int connectionSlots = LanConnectionSlots::defaultLimit,
                   std::optional<std::size_t> descriptorLimit = std::nullopt) {
    ASSERT_TRUE(identity->ok()) << identity->errors();
    const auto registryFile = identity->folder() / "earned-paired-devices.json";
    phone.writeRegistry(registryFile);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = phone.registryBase();
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
        phone.registryBase(), MacIdentityKeyStore::loadOrCreate(identity->folder() / "earned-mac-identity.json"),
        registryFile, authorizer});
    LanRouteTable::Options tableOptions;
    tableOptions.authorizer = authorizer;
    tableOptions.security = exchange;
    tableOptions.status = std::make_shared<RecordingStatus>(ran.path());
    tableOptions.hasSealingSettings = true;

    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.snapshotDirectory = identity->folder() / "snapshot";
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity->path("identity.p12");
    tls.identityPassword = TLSTestIdentity::password;
    options.tlsConfig = tls;
    options.receiveTimeout = 60s;
    options.connectionIOTimeout = 60s;
    options.connectionSlots = connectionSlots;
    options.descriptorLimit = descriptorLimit;
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(std::make_shared<LanRouteTable>(tableOptions));
    server->start();
    ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));
  }

  // The phone's signed request, as its bytes on the wire, under a sequence number of its own.
  std::string signedRequest(std::uint64_t sequence, bool keepAlive = false) const {
    const auto sent = phone.send("GET", "/kestrova/v1/status", "", sequence, SystemClock::shared().now(), false, true,
                                 keepAlive ? "X-Kestrova-Keep-Alive: 1" : "");
    return SimulatedPhone::wire(sent);
  }

  static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

  // HTTPS connections the server holds before their slot: waiting for their ClientHello, waiting
  // for a handshake place, or in their handshake.
  std::size_t handshakesHeld() const {
    return server->tlsClientHellosAwaited() + server->tlsHandshakesWaiting() + server->tlsHandshakesInFlight();
  }

  // The phone's kept-alive connections, each answered once, topped up until they hold its address's
  // share of the slots (as a phone app keeps a pool of connections open).
  void keepThePhonesShare(std::vector<std::unique_ptr<TLSTestClient>>& kept) {
    auto& slots = server->connectionSlots();
    while (slots.inUse("127.0.0.1") < slots.perAddressLimit()) {
      auto connection = std::make_unique<TLSTestClient>();
      ASSERT_TRUE(connection->connect(*server->boundHTTPSPort(), 20s));
      ASSERT_TRUE(connection->send(signedRequest(++nextSequence, true)));
      ASSERT_EQ(statusLine(connection->readAnswer().value_or("(no answer)")), "HTTP/1.1 200 OK");
      kept.push_back(std::move(connection));
    }
  }

  // The phone opens `count` connections at once and sends one request on each, as an HTTP library
  // does for requests in parallel: the status line each one got, or what went wrong.
  std::vector<std::string> phoneAsksAtOnce(int count, bool overTLS) {
    std::vector<std::string> answers(static_cast<std::size_t>(count));
    std::vector<std::thread> calls;
    for (int index = 0; index < count; ++index) {
      const std::uint64_t sequence = ++nextSequence;
      calls.emplace_back([this, index, sequence, overTLS, &answers] {
        const std::string wire = signedRequest(sequence);
        std::string& answer = answers[static_cast<std::size_t>(index)];
        if (!overTLS) {
          answer = statusLine(testing::exchangeOverLoopback(*server->lastBoundHTTPPort(), wire));
          return;
        }
        TLSTestClient client;
        if (!client.connect(*server->boundHTTPSPort(), 20s) || !client.send(wire)) {
          answer = "(no connection)";
          return;
        }
        answer = statusLine(client.readAnswer().value_or("(no answer)"));
      });
    }
    for (auto& call : calls) call.join();
    return answers;
  }

  static inline TLSTestIdentity* identity = nullptr;
  SimulatedPhone phone;
  testing::TemporaryFolder ran;
  std::atomic<std::uint64_t> nextSequence{0};
  std::unique_ptr<LanFileAPIServer> server;
};

// Peers that open connections and never get to a whole ClientHello: the system hands a connection
// over once any byte has come, so these take no more than the room for waiting ClientHellos, and a
// phone's handshakes never wait behind them. Under the room a soft limit of 1024 descriptors
// leaves, every newcomer among them turns an older one away: the churn never lets up.
TEST_F(EarnedSlots, APhoneOpeningSeveralConnectionsAtOnceIsServedBesideChurningUnfinishedClientHellos) {
  startServer(LanConnectionSlots::defaultLimit, 1024);
  struct Churn {
    const char* name;
    ChurningPeers::Kind kind;
    int addresses;
    int perAddress;
  };
  const Churn churns[] = {
      {"one byte, 64 addresses x 4", ChurningPeers::Kind::oneByte, 64, 4},
      {"one byte, 250 addresses", ChurningPeers::Kind::oneByte, 250, 1},
      {"a ClientHello dribbled a byte every 50 ms, 64 addresses x 4", ChurningPeers::Kind::dribbledClientHello, 64, 4},
  };
  for (const auto& churn : churns) {
    SCOPED_TRACE(churn.name);
    ChurningPeers peers(*server->boundHTTPSPort(), churn.kind, ChurningPeers::addresses(churn.addresses),
                        churn.perAddress);
    ASSERT_TRUE(eventually([&] { return peers.ended() >= peers.peers(); })) << peers.ended() << " turned away";
    // The phone calls again and again until the churn has turned over as many connections as it
    // has since its first call: the attack runs while it is measured.
    for (const int atOnce : {2, 4}) {
      const int endedBefore = peers.ended();
      int round = 0;
      while (round < 5 || peers.ended() < endedBefore + peers.peers()) {
        ASSERT_LT(++round, 5000) << atOnce << " at once: " << peers.ended() - endedBefore << " turned over";
        const auto answers = phoneAsksAtOnce(atOnce, true);
        const std::size_t held = handshakesHeld();
        for (std::size_t index = 0; index < answers.size(); ++index) {
          EXPECT_EQ(answers[index], "HTTP/1.1 200 OK") << atOnce << " at once, round " << round << ", call " << index;
        }
        EXPECT_GT(held, 0u) << atOnce << " at once, round " << round << ": the server held none of the churn";
      }
    }
  }
}

// A phone on a slow network, or one the system holds back, sends its ClientHello some time after its
// TCP connection is made; meanwhile the churning peers are turned over again and again.
TEST_F(EarnedSlots, APhoneWhoseClientHelloComesLateKeepsItsHandshakeBesideChurningOneByteConnections) {
  startServer(LanConnectionSlots::defaultLimit, 1024);
  const std::uint16_t port = *server->boundHTTPSPort();
  ChurningPeers churn(port, ChurningPeers::Kind::oneByte, ChurningPeers::addresses(64), 4);
  ASSERT_TRUE(eventually([&] { return churn.ended() >= churn.peers(); })) << churn.ended();
  for (int call = 1; call <= 3; ++call) {
    TLSTestClient client;
    ASSERT_TRUE(client.connectTCPOnly(port, 20s)) << "call " << call;
    // Every one of the churning connections turned over twice before the ClientHello goes.
    const int endedBefore = churn.ended();
    ASSERT_TRUE(eventually([&] { return churn.ended() >= endedBefore + 2 * churn.peers(); }))
        << "call " << call << ": " << churn.ended() - endedBefore << " turned over";
    ASSERT_GT(handshakesHeld(), 0u) << "call " << call;
    ASSERT_TRUE(client.handshake()) << "call " << call << ": the handshake was given up; "
                                    << churn.ended() - endedBefore << " churning peers were closed meanwhile";
    ASSERT_TRUE(client.send(signedRequest(++nextSequence))) << "call " << call;
    EXPECT_EQ(statusLine(client.readAnswer().value_or("(no answer)")), "HTTP/1.1 200 OK") << "call " << call;
  }
}

// A phone app keeps a pool of connections alive; once they hold its address's share of the slots,
// each fresh connection takes the slot of the stalest of them, never that of another fresh one whose
// request is still on its way.
TEST_F(EarnedSlots, APhoneAtItsAddressesShareIsAnsweredOnEveryFreshConnection) {
  startServer();
  auto& slots = server->connectionSlots();
  std::vector<std::unique_ptr<TLSTestClient>> kept;
  for (const int atOnce : {2, 4}) {
    for (int round = 1; round <= 10; ++round) {
      keepThePhonesShare(kept);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(slots.inUse("127.0.0.1"), slots.perAddressLimit()) << "the phone is at its share";
      const auto answers = phoneAsksAtOnce(atOnce, true);
      for (std::size_t index = 0; index < answers.size(); ++index) {
        EXPECT_EQ(answers[index], "HTTP/1.1 200 OK") << atOnce << " at once, round " << round << ", call " << index;
      }
      // The first fresh call found the share full and took the slot of a kept-alive one (later ones
      // may have come once it was answered), and each gave its own back once answered.
      EXPECT_TRUE(eventually([&] { return slots.inUse("127.0.0.1") < slots.perAddressLimit(); }))
          << slots.inUse("127.0.0.1") << " slots held, " << atOnce << " at once, round " << round;
    }
  }
}

TEST_F(EarnedSlots, APhonesAnsweredKeptAliveConnectionOutlastsIdlePeersThatTakeEverySlot) {
  startServer();
  TLSTestClient kept;
  ASSERT_TRUE(kept.connect(*server->boundHTTPSPort(), 20s));
  ASSERT_TRUE(kept.send(signedRequest(++nextSequence, true)));
  ASSERT_EQ(statusLine(kept.readAnswer().value_or("(no answer)")), "HTTP/1.1 200 OK");

  // With the phone's slot, one more idle peer than there are slots: one of them is always evicted
  // and comes back at once.
  ChurningPeers idle(*server->boundHTTPSPort(), ChurningPeers::Kind::idleTLS,
                     ChurningPeers::addresses(LanConnectionSlots::defaultLimit));
  for (int reuse = 1; reuse <= 20; ++reuse) {
    // A whole round of evictions since the phone's last answer: every peer newer than it has had
    // its turn to go.
    const int endedBefore = idle.ended();
    ASSERT_TRUE(eventually([&] { return idle.ended() >= endedBefore + LanConnectionSlots::defaultLimit; }, 60s))
        << "reuse " << reuse << ": " << idle.ended() - endedBefore << " evictions";
    ASSERT_TRUE(kept.send(signedRequest(++nextSequence, true))) << "reuse " << reuse;
    ASSERT_EQ(statusLine(kept.readAnswer().value_or("(closed)")), "HTTP/1.1 200 OK") << "reuse " << reuse;
  }
}

TEST_F(EarnedSlots, ARequestWhoseConnectionWasGivenUpIsNeverCarriedOut) {
  // Few slots, so that a phone's fresh plain connection is often the longest waiting one while its
  // request is still being checked.
  startServer(4);
  ChurningPeers idle(*server->lastBoundHTTPPort(), ChurningPeers::Kind::silentTCP, ChurningPeers::addresses(16));
  ASSERT_TRUE(eventually([&] { return idle.ended() >= 16; }, 60s)) << idle.ended();

  // The phone calls until the churn has turned over as many connections as it has since its first
  // call: the churn runs while it is measured.
  int failed = 0;
  int calls = 0;
  const int endedBefore = idle.ended();
  for (int round = 1; round <= 10 || idle.ended() < endedBefore + idle.peers(); ++round) {
    ASSERT_LT(round, 5000) << idle.ended() - endedBefore << " turned over";
    const std::uint64_t first = nextSequence + 1;
    const auto answers = phoneAsksAtOnce(4, false);
    calls += 4;
    for (std::size_t index = 0; index < answers.size(); ++index) {
      const auto sequence = std::to_string(first + index);
      const bool carriedOut = std::filesystem::exists(ran.path() / sequence);
      if (answers[index] == "HTTP/1.1 200 OK") {
        EXPECT_TRUE(carriedOut) << "request " << sequence;
      } else {
        ++failed;
        EXPECT_FALSE(carriedOut) << "request " << sequence << " was carried out, but the phone was told "
                                 << (answers[index].empty() ? "(nothing)" : answers[index]);
      }
    }
  }
  std::cout << failed << " of " << calls << " requests failed under the churn\n";
}

TEST_F(EarnedSlots, CopiesOfAHeadWhoseBodyIsStillArrivingAreRefusedAtOnce) {
  startServer();
  const std::uint16_t port = *server->lastBoundHTTPPort();
  // The phone's request with a body, as someone on the network sees it go by over plain HTTP.
  const std::uint64_t sequence = ++nextSequence;
  const auto sent = phone.send("GET", "/kestrova/v1/status", std::string(8000, 'x'), sequence,
                               SystemClock::shared().now(), false);
  const std::string wire = SimulatedPhone::wire(sent);
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 4);
  const int original = TLSTestClient::connectTCP(port);
  ASSERT_GE(original, 0);
  const timeval timeout{20, 0};
  ::setsockopt(original, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(::send(original, wire.data(), head.size() + 100, MSG_NOSIGNAL), static_cast<ssize_t>(head.size() + 100));
  // Past its check: it holds a slot and is busy (with no slot taken yet, none would be idle either).
  ASSERT_TRUE(eventually([&] {
    return server->connectionSlots().inUse() == 1 && server->connectionSlots().idle() == 0;
  })) << "the original is past its check";

  // 63 copies of its head while its body is still on the way, each from an address of its own (as
  // from a peer with many, and none beyond its share of the slots): all of them replays.
  const auto sources = ChurningPeers::addresses(63);
  std::vector<std::string> answers(sources.size());
  std::vector<std::thread> copies;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    copies.emplace_back([&, index, port] {
      const int copy = TLSTestClient::connectTCP(port, sources[index].c_str());
      if (copy < 0) return;
      const timeval limit{20, 0};
      ::setsockopt(copy, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::send(copy, head.data(), head.size(), MSG_NOSIGNAL);
      answers[index] = testing::SocketPair::readToEnd(copy);
      ::close(copy);
    });
  }
  for (auto& copy : copies) copy.join();
  for (std::size_t index = 0; index < answers.size(); ++index) {
    EXPECT_TRUE(answers[index].starts_with("HTTP/1.1 401 Unauthorized\r\n") &&
                answers[index].ends_with("\r\n\r\nreplayed request\n"))
        << "copy " << index << ": " << statusLine(answers[index]);
  }
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 1; })) << "the copies hold no slot";
  for (const auto& answer : phoneAsksAtOnce(4, false)) EXPECT_EQ(answer, "HTTP/1.1 200 OK");

  // The original, once its body is whole, is answered and carried out.
  const std::string rest = wire.substr(head.size() + 100);
  ASSERT_EQ(::send(original, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(statusLine(testing::SocketPair::readToEnd(original)), "HTTP/1.1 200 OK");
  ::close(original);
  EXPECT_TRUE(std::filesystem::exists(ran.path() / std::to_string(sequence)));
}

// A refusal sent before the body is read, told to a client that sends its whole body first.
using RefusalBeforeTheBody = EarnedSlots;

TEST_F(RefusalBeforeTheBody, ReachesAClientThatSendsItsWholeBodyBeforeReading) {
  startServer();
  const std::string overTheLimit(static_cast<std::size_t>(LanRequestEngine::bodyLimit) + 4096, 'x');
  for (const bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "TLS" : "plain");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto sent =
          phone.send("GET", "/kestrova/v1/status", overTheLimit, ++nextSequence, SystemClock::shared().now(), false);
      const std::string wire = SimulatedPhone::wire(sent);
      const std::size_t firstPart = wire.find("\r\n\r\n") + 4 + 65536;
      // The client writes its request in two parts, as a slow writer does: the refusal comes
      // between them, and a server that closed once it had nothing to read would reset the
      // connection under the second.
      TLSTestClient tls;
      int fd = -1;
      if (overTLS) {
        ASSERT_TRUE(tls.connect(*server->boundHTTPSPort(), 20s));
        ASSERT_TRUE(tls.send(wire.substr(0, firstPart)));
        fd = tls.fd();
      } else {
        fd = TLSTestClient::connectTCP(*server->lastBoundHTTPPort());
        ASSERT_GE(fd, 0);
        const timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ASSERT_EQ(::send(fd, wire.data(), firstPart, MSG_NOSIGNAL), static_cast<ssize_t>(firstPart));
      }
      pollfd answered{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&answered, 1, 20000), 1) << "the refusal is sent before the body is read";
      // Given its chance to close: it never does while the body's rest is still to come.
      eventually([&] {
        return (overTLS ? server->tlsConnectionsClosing() : server->plainConnectionsClosing()) == 0;
      }, 1s);
      std::string answer;
      if (overTLS) {
        EXPECT_TRUE(tls.send(wire.substr(firstPart))) << "attempt " << attempt;
        answer = tls.readAnswer().value_or("(connection ended)");
      } else {
        const std::string rest = wire.substr(firstPart);
        EXPECT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()))
            << "attempt " << attempt;
        answer = testing::SocketPair::readToEnd(fd);
        ::close(fd);
      }
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large") << "attempt " << attempt;
    }
  }
}

}  // namespace lan_earned_slots_test
}  // namespace kestrova
