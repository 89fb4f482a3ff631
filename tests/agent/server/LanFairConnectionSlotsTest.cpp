#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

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
namespace lan_fair_connection_slots_test {

using namespace std::chrono_literals;
using testing::SimulatedPhone;
using testing::TLSTestClient;
using testing::TLSTestIdentity;
using testing::eventually;

class EmptyStatusDocuments final : public LanStatusRouteHandler {
 public:
  HTTPResponse statusJSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
  HTTPResponse statusV2JSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
};

// One idle connection from a given address: connected (and over TLS past its handshake), silent.
class IdleConnection {
 public:
  IdleConnection(bool overTLS, std::uint16_t port, const char* sourceAddress) {
    if (overTLS) {
      tls_ = std::make_unique<TLSTestClient>();
      connected_ = tls_->connect(port, 10s, sourceAddress);
    } else {
      fd_ = TLSTestClient::connectTCP(port, sourceAddress);
      const timeval timeout{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      connected_ = fd_ >= 0;
    }
  }
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // True once the server has ended the connection without answering anything (within 10 s).
  bool endedByServer() {
    if (tls_) return tls_->endsWithoutMoreData();
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  std::unique_ptr<TLSTestClient> tls_;
  int fd_ = -1;
  bool connected_ = false;
};

class FairConnectionSlots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { identity = new TLSTestIdentity(); }
  static void TearDownTestSuite() {
    delete identity;
    identity = nullptr;
  }

  // A server whose routes check the paired phone's signatures against the registry; idle
  // connections are kept far longer than the test runs.
  void startServer() {
    ASSERT_TRUE(identity->ok()) << identity->errors();
    const auto registryFile = identity->folder() / "fair-paired-devices.json";
    phone.writeRegistry(registryFile);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = phone.registryBase();
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
        phone.registryBase(), MacIdentityKeyStore::loadOrCreate(identity->folder() / "fair-mac-identity.json"),
        registryFile, authorizer});
    LanRouteTable::Options tableOptions;
    tableOptions.authorizer = authorizer;
    tableOptions.security = exchange;
    tableOptions.status = std::make_shared<EmptyStatusDocuments>();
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
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(std::make_shared<LanRouteTable>(tableOptions));
    server->start();
    ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));
  }

  // The phone's signed request from 127.0.0.1: the answer's status line, or what went wrong.
  std::string phoneAsks(bool overTLS) {
    const auto sent = phone.send("GET", "/kestrova/v1/status", "", ++sequence, SystemClock::shared().now(), false);
    const std::string wire = SimulatedPhone::wire(sent);
    std::string answer;
    if (overTLS) {
      TLSTestClient client;
      if (!client.connect(*server->boundHTTPSPort(), 10s) || !client.send(wire)) return "(no connection)";
      answer = client.readAnswer().value_or("(no answer)");
    } else {
      answer = testing::exchangeOverLoopback(*server->lastBoundHTTPPort(), wire);
    }
    return answer.substr(0, answer.find("\r\n"));
  }

  static inline TLSTestIdentity* identity = nullptr;
  SimulatedPhone phone;
  std::uint64_t sequence = 0;
  std::unique_ptr<LanFileAPIServer> server;
};

TEST_F(FairConnectionSlots, APhoneIsServedAtOnceWhileAnotherAddressHoldsIdleConnections) {
  for (const bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "TLS" : "plain");
    startServer();
    const std::uint16_t port = overTLS ? *server->boundHTTPSPort() : *server->lastBoundHTTPPort();
    auto& slots = server->connectionSlots();

    // One address opens 80 connections and says nothing: it keeps its share, its longest-idle
    // connections giving their slots up to its newer ones.
    std::vector<std::unique_ptr<IdleConnection>> flood;
    for (int index = 0; index < 80; ++index) {
      flood.push_back(std::make_unique<IdleConnection>(overTLS, port, "127.0.0.2"));
      ASSERT_TRUE(flood.back()->connected()) << index;
    }
    ASSERT_TRUE(eventually([&] { return slots.inUse("127.0.0.2") == LanConnectionSlots::defaultPerAddressLimit; }));
    EXPECT_TRUE(flood.front()->endedByServer()) << "an evicted connection is closed, its read woken";

    EXPECT_EQ(phoneAsks(overTLS), "HTTP/1.1 200 OK");
    EXPECT_EQ(slots.inUse("127.0.0.2"), LanConnectionSlots::defaultPerAddressLimit) << "it held its share meanwhile";

    // A second address takes the other half: every slot is held by an idle connection, and the
    // phone's connection takes the slot of the longest-idle one.
    for (int index = 0; index < LanConnectionSlots::defaultPerAddressLimit; ++index) {
      flood.push_back(std::make_unique<IdleConnection>(overTLS, port, "127.0.0.3"));
      ASSERT_TRUE(flood.back()->connected()) << index;
    }
    ASSERT_TRUE(eventually([&] { return slots.inUse() == LanConnectionSlots::defaultLimit; }));
    EXPECT_EQ(phoneAsks(overTLS), "HTTP/1.1 200 OK");
    EXPECT_TRUE(flood[static_cast<std::size_t>(80 - LanConnectionSlots::defaultPerAddressLimit)]->endedByServer())
        << "the longest-idle connection of the two equal holders";

    flood.clear();
    EXPECT_TRUE(eventually([&] { return slots.inUse() == 0; })) << "no connection is left holding a slot";
    server.reset();
  }
}

TEST_F(FairConnectionSlots, APhoneIsServedWhileSeventyAddressesHoldOneIdleConnectionEach) {
  for (const bool overTLS : {false, true}) {
    SCOPED_TRACE(overTLS ? "TLS" : "plain");
    startServer();
    const std::uint16_t port = overTLS ? *server->boundHTTPSPort() : *server->lastBoundHTTPPort();
    auto& slots = server->connectionSlots();

    // More addresses than slots, one silent connection each: no address is over its share, so only
    // being idle can give a slot up. Before every call of the phone, new addresses take the slots
    // that calls before it freed.
    std::vector<std::unique_ptr<IdleConnection>> flood;
    int addresses = 0;
    const auto openIdle = [&](int count) {
      for (int index = 0; index < count; ++index) {
        const std::string address = "127.0.1." + std::to_string(++addresses);
        flood.push_back(std::make_unique<IdleConnection>(overTLS, port, address.c_str()));
        ASSERT_TRUE(flood.back()->connected()) << address;
      }
    };
    openIdle(70);
    for (int call = 1; call <= 10; ++call) {
      if (call > 1) openIdle(1);
      ASSERT_TRUE(eventually([&] { return slots.inUse() == LanConnectionSlots::defaultLimit; }))
          << "call " << call << ": idle peers hold every slot";
      EXPECT_EQ(phoneAsks(overTLS), "HTTP/1.1 200 OK") << "call " << call;
      EXPECT_TRUE(eventually([&] { return slots.inUse() == LanConnectionSlots::defaultLimit - 1; }))
          << "call " << call << ": the phone's call took an idle peer's slot";
    }

    flood.clear();
    EXPECT_TRUE(eventually([&] { return slots.inUse() == 0; })) << "no connection is left holding a slot";
    server.reset();
  }
}

}  // namespace lan_fair_connection_slots_test
}  // namespace kestrova
