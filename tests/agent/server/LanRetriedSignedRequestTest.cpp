// A phone resends a signed request whose connection failed before any answer. The nonce its head
// claimed is spent only by a request that ran: a retry of one that never ran is answered, a copy
// arriving while the first is still in flight is refused, and one that ran is never run again. A
// registry the agent cannot read is its own failure, answered 503, never 401.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRequestEngine.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "platform/crypto/Sha256.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace lan_retried_signed_request_test {

using namespace std::chrono_literals;
using testing::SimulatedPhone;
using testing::TLSTestClient;
using testing::TLSTestIdentity;
using testing::eventually;

class StatusAnswer final : public LanStatusRouteHandler {
 public:
  HTTPResponse statusJSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
  HTTPResponse statusV2JSON(const HTTPRequest&) override { return HTTPResponse::text(200, "OK", "{}"); }
};

// One connection to the server, plain or TLS, as the phone's transport opens it.
class PhoneConnection {
 public:
  PhoneConnection(bool tls, std::uint16_t port) : tls_(tls) {
    if (tls_) {
      connected_ = client_.connect(port, 20s);
    } else {
      fd_ = TLSTestClient::connectTCP(port);
      const timeval timeout{20, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      connected_ = fd_ >= 0;
    }
  }
  ~PhoneConnection() { drop(); }

  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    if (tls_) return client_.send(text);
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The whole answer, or nothing when the connection ended first.
  std::optional<std::string> answer() {
    if (tls_) return client_.readAnswer();
    std::string all = testing::SocketPair::readToEnd(fd_);
    if (all.empty()) return std::nullopt;
    return all;
  }
  // The connection breaks: closed without a word (no close_notify over TLS).
  void drop() {
    client_.close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const bool tls_;
  TLSTestClient client_;
  int fd_ = -1;
  bool connected_ = false;
};

class LanRetriedSignedRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { identity = new TLSTestIdentity(); }
  static void TearDownTestSuite() {
    delete identity;
    identity = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(identity->ok()) << identity->errors();
    phone.writeRegistry(registryFile);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = phone.registryBase();
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = guard;
    authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
        phone.registryBase(), MacIdentityKeyStore::loadOrCreate(folder / "mac-identity.json"), registryFile,
        authorizer});
    LanRouteTable::Options tableOptions;
    tableOptions.authorizer = authorizer;
    tableOptions.security = exchange;
    tableOptions.status = std::make_shared<StatusAnswer>();
    tableOptions.hasSealingSettings = true;
    router = std::make_shared<LanRouteTable>(tableOptions);

    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.snapshotDirectory = folder / "snapshot";
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity->path("identity.p12");
    tls.identityPassword = TLSTestIdentity::password;
    options.tlsConfig = tls;
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    options.requestLog = requestLog;
    options.log = [this](std::string_view key, std::string_view message) {
      std::lock_guard held(logLock);
      logLines.push_back(std::string(key) + ": " + std::string(message));
    };
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(router);
    server->start();
    ASSERT_TRUE(eventually([&] { return server->isTLSRunning(); }));
  }

  std::uint16_t port(bool tls) const {
    return (tls ? server->boundHTTPSPort() : server->lastBoundHTTPPort()).value_or(0);
  }

  // The request-log lines so far that name the path and no answer the phone read (a refusal
  // written to a broken connection, or none): each is written once its request has ended.
  std::size_t loggedUnanswered(const std::string& path) const {
    std::ifstream file(requestLog->file());
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("path", "") != path) continue;
      const int status = entry.value("status", 0);
      if (status != 200 && status != 401) ++count;
    }
    return count;
  }

  // Whether the guard refuses the request's nonce to anyone else now: claimed by a request in
  // flight, or spent.
  bool nonceTaken(const SimulatedPhone::Sent& sent) const {
    const Date now = SystemClock::shared().now();
    const auto verified = DirectPairedRequestAuth::verifiedCanonicalRequest(
        sent.request.method, sent.request.rawPath, sent.request.bodySHA256Hex(), sent.request.headers,
        DeviceID(phone.deviceID), phone.clientKey.publicKey().rawRepresentation(), 300, now);
    if (!verified) return false;
    return guard->holds(DeviceID(phone.deviceID), verified->timestampSeconds, verified->sequenceNumber,
                        Sha256::hash(verified->canonical), 300, now);
  }

  static inline TLSTestIdentity* identity = nullptr;
  testing::TemporaryFolder folder;
  const std::filesystem::path registryFile = folder / "paired-devices.json";
  SimulatedPhone phone;
  std::shared_ptr<DirectPairedRequestReplayGuard> guard = std::make_shared<DirectPairedRequestReplayGuard>();
  std::shared_ptr<LanRequestAuthorizer> authorizer;
  std::shared_ptr<LanRouteTable> router;
  std::shared_ptr<LanRequestLog> requestLog =
      std::make_shared<LanRequestLog>(folder / "logs" / "requests.jsonl", LanFileAPIServer::requestLogMaximumBytes);
  std::mutex logLock;
  std::vector<std::string> logLines;
  std::unique_ptr<LanFileAPIServer> server;
};

std::string statusOf(const std::optional<std::string>& answer) {
  return answer ? answer->substr(0, answer->find("\r\n")) : std::string("(no answer)");
}

// The phone's retry comes in two pieces here, so that a copy can arrive while it is in flight.
TEST_F(LanRetriedSignedRequest, ARequestWhoseConnectionBrokeBeforeItsBodyIsAnsweredWhenSentAgainAndNeverRunTwice) {
  const std::string body = "a body the phone sends whole only the second time";
  struct Case {
    const char* what;
    bool tls;
    std::size_t bodyBytesBeforeTheBreak;
  };
  const Case cases[] = {
      {"plain, broken right after the head", false, 0},
      {"plain, broken after 3 body bytes", false, 3},
      {"TLS, broken right after the head", true, 0},
      {"TLS, broken after 3 body bytes", true, 3},
  };
  std::uint64_t sequence = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = phone.send("GET", "/kestrova/v1/status", body, sequence++, SystemClock::shared().now(), false);
    const std::string whole = SimulatedPhone::wire(sent);
    const std::string head = whole.substr(0, whole.size() - body.size());
    {
      const std::size_t cutShortBefore = loggedUnanswered("/kestrova/v1/status");
      PhoneConnection first(c.tls, port(c.tls));
      ASSERT_TRUE(first.connected());
      ASSERT_TRUE(first.send(head + body.substr(0, c.bodyBytesBeforeTheBreak)));
      // The server checked the head and claimed its nonce before the connection broke.
      ASSERT_TRUE(eventually([&] { return nonceTaken(sent); }));
      first.drop();
      // It met the break reading the body: the request ended unanswered, having run nothing.
      ASSERT_TRUE(eventually([&] { return loggedUnanswered("/kestrova/v1/status") == cutShortBefore + 1; }));
    }
    EXPECT_FALSE(nonceTaken(sent)) << "the nonce of a request that never ran is given back";

    PhoneConnection retry(c.tls, port(c.tls));
    ASSERT_TRUE(retry.connected());
    ASSERT_TRUE(retry.send(head + body.substr(0, 3)));
    ASSERT_TRUE(eventually([&] { return nonceTaken(sent); }));
    {
      // A copy while the retry is in flight is refused, unread.
      PhoneConnection copy(c.tls, port(c.tls));
      ASSERT_TRUE(copy.connected());
      ASSERT_TRUE(copy.send(whole));
      const auto refused = copy.answer();
      EXPECT_TRUE(refused && refused->starts_with("HTTP/1.1 401 Unauthorized\r\n") &&
                  refused->ends_with("\r\n\r\nreplayed request\n"))
          << statusOf(refused);
    }
    ASSERT_TRUE(retry.send(body.substr(3)));
    EXPECT_EQ(statusOf(retry.answer()), "HTTP/1.1 200 OK");

    // It ran: the same request is never run again.
    PhoneConnection again(c.tls, port(c.tls));
    ASSERT_TRUE(again.connected());
    ASSERT_TRUE(again.send(whole));
    const auto replayed = again.answer();
    EXPECT_TRUE(replayed && replayed->ends_with("\r\n\r\nreplayed request\n")) << statusOf(replayed);
  }
}

TEST_F(LanRetriedSignedRequest, ARequestEndedWithoutRunningWhenItsConnectionLostItsSlotGivesItsNonceBack) {
  FakeClock clock;
  LanRequestEngine engine(LanRequestEngine::Settings{"", true, false, false}, *router, nullptr, nullptr, clock);
  const auto sent = phone.send("GET", "/kestrova/v1/status", "body", 1, SystemClock::shared().now(), false);

  testing::ScriptedConnectionIO lost(clock, {{SimulatedPhone::wire(sent)}});
  lost.keepsSlot = false;
  EXPECT_FALSE(engine.serve(lost));
  EXPECT_EQ(lost.written(), "") << "a connection whose slot was taken ends unanswered";
  EXPECT_FALSE(nonceTaken(sent));

  // The phone's retry may claim it again.
  HTTPRequest retry = sent.request;
  EXPECT_TRUE(authorizer->preBodyAuthorization(retry));
}

TEST_F(LanRetriedSignedRequest, ARegistryTheAgentCannotReadIsAnswered503NotUnauthorized) {
  const auto sent = phone.send("GET", "/kestrova/v1/status", "", 1, SystemClock::shared().now(), false);
  // A registry the agent cannot read: the read of its path fails (here it is a folder, which fails
  // as a file with an I/O error or without descriptors left would).
  std::filesystem::remove(registryFile);
  std::filesystem::create_directory(registryFile);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    PhoneConnection connection(tls, port(tls));
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(SimulatedPhone::wire(sent)));
    const auto answer = connection.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_NE(answer->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *answer;
  }
  {
    std::lock_guard lock(logLock);
    ASSERT_FALSE(logLines.empty());
    EXPECT_TRUE(logLines.back().starts_with("request-sender-unchecked: ")) << logLines.back();
  }
  EXPECT_FALSE(nonceTaken(sent)) << "nothing was decided of the request";

  // A missing registry holds no device: a verdict on the sender, 401 as ever.
  std::filesystem::remove(registryFile);
  PhoneConnection unknown(false, port(false));
  ASSERT_TRUE(unknown.send(SimulatedPhone::wire(sent)));
  EXPECT_EQ(statusOf(unknown.answer()), "HTTP/1.1 401 Unauthorized");
}

}  // namespace lan_retried_signed_request_test
}  // namespace kestrova
