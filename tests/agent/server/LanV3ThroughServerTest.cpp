/*
 * Sends one sealed and signed v3 request from a simulated phone over a loopback connection and
 * follows it through the server, the route table and the v3 handoff to a dispatcher that echoes
 * what it was given. The answer is then opened with the phone's own keys, which shows that both
 * directions of the transport agree. The registry file is written before the authorizer and the
 * exchange that are given its path, and the Mac's identity key can be pinned only once the key
 * store has created its file. Two refusals follow on the same server: a replay and a request
 * without the envelope header.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "support/TemporaryFolder.h"
#include "LanServerTestSupport.h"
#include "PairedPhoneFixture.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/v3/LanV3Handoff.h"
#include "agent/v3/RefusingItemIndex.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_v3_through_server_test {

using testing::SimulatedPhone;
using testing::TemporaryFolder;

std::string roundTrip(std::uint16_t port, const SimulatedPhone::Sent& sent) {
  return testing::exchangeOverLoopback(port, SimulatedPhone::wire(sent));
}

// Skips the four bytes of the blank line that ends the head. An answer without one gives an empty
// string, so a cut-off answer fails the comparison instead of throwing from substr.
std::string bodyOf(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

// Answers every route with the route's name and the plaintext it was given.
class EchoDispatcher final : public LanV3Dispatcher {
 public:
  Bytes route(V3Route route, const Bytes& body, const V3RequestContext& context) override {
    std::lock_guard guard(lock);
    senders.push_back(context.deviceID);
    // The body is pasted in without quotes, so it has to be JSON itself: {"limit":5} on the list
    // route becomes {"route":"list","body":{"limit":5}}.
    return bytesOf("{\"route\":\"" + std::string(rawValue(route)) + "\",\"body\":" + textOf(body) + "}");
  }
  Bytes encodeError(const V3Error&) const override { return bytesOf("{\"error\":{\"code\":\"internalError\"}}"); }

  std::mutex lock;
  std::vector<std::string> senders;
};

TEST(LanV3ThroughServer, PairedPhoneReachesTheDispatcherWithItsOpenedBody) {
  TemporaryFolder folder;
  SimulatedPhone phone;
  const auto registryFile = folder / "paired-devices.json";
  const auto identityFile = folder / "Agent" / "lan-api-mac-identity.json";
  phone.writeRegistry(registryFile);

  LanRequestAuthorizer::Options authorizerOptions;
  authorizerOptions.encryptedResponseConfig = phone.registryBase();
  authorizerOptions.deviceRegistryFile = registryFile;
  authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
  // The exchange and the route table are both given this one authorizer, and with it the same
  // replay guard.
  auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
  auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
      phone.registryBase(), MacIdentityKeyStore::loadOrCreate(identityFile), registryFile, authorizer});
  auto dispatcher = std::make_shared<EchoDispatcher>();
  auto handoff = std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
      exchange, folder / "ProviderSnapshot",
      [dispatcher](std::shared_ptr<AgentItemIndex>, const std::filesystem::path&) { return dispatcher; }, {}});
  handoff->setItemIndex(std::make_shared<testing::RefusingItemIndex>());

  LanRouteTable::Options tableOptions;
  tableOptions.authorizer = authorizer;
  tableOptions.security = exchange;
  tableOptions.v3 = handoff;
  tableOptions.hasSealingSettings = true;
  LanFileAPIServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.snapshotDirectory = folder / "ProviderSnapshot";
  serverOptions.deviceRegistryFile = registryFile;
  serverOptions.sealer = exchange;
  LanFileAPIServer server(serverOptions);
  server.setRouter(std::make_shared<LanRouteTable>(tableOptions));
  server.start();
  const std::uint16_t port = server.lastBoundHTTPPort().value_or(0);
  ASSERT_NE(port, 0);
  // The pin must be set before phone.open(), which builds its transport config from it; without a
  // pin the answer's signature would go unchecked.
  const auto keyFile = Json::decode<MacIdentityKeyFile>(WholeFile::read(identityFile), MacIdentityKeyStore::fileFormat());
  phone.pinnedMacIdentityKey = *Base64::decode(keyFile.publicKeyBase64);

  const auto sent = phone.send("POST", "/kestrova/v3/list", R"({"limit":5})", 1, SystemClock::shared().now(), true,
                               true, "X-Kestrova-Envelope: 2");
  const auto answer = roundTrip(port, sent);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(textOf(phone.open(sent, bytesOf(bodyOf(answer)), "application/json", 200,
                              DirectTransportEnvelopeEncoding::json)),
            R"({"route":"list","body":{"limit":5}})");
  EXPECT_EQ(dispatcher->senders, std::vector<std::string>{"phone-1"});

  // The same bytes again carry the same sequence number and signature, so the request is refused,
  // with a plain-text body.
  const auto replayed = roundTrip(port, sent);
  EXPECT_TRUE(replayed.starts_with("HTTP/1.1 401 ")) << replayed;
  EXPECT_EQ(bodyOf(replayed), "replayed request");

  // Without envelope version 2 the phone is told to upgrade, in plain text.
  const auto unsigned1 = phone.send("POST", "/kestrova/v3/hello", "{}", 2, SystemClock::shared().now());
  // This request is still sealed and signed, as send() does both by default, and it uses the fresh
  // sequence 2, so it cannot be taken for a replay.
  const auto upgrade = roundTrip(port, unsigned1);
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 426 ")) << upgrade;
  EXPECT_EQ(bodyOf(upgrade), "upgrade required");
  // Still the one sender from the first request: neither the replay nor the refused hello got as
  // far as the dispatcher.
  EXPECT_EQ(dispatcher->senders.size(), 1u);
}

}  // namespace lan_v3_through_server_test
}  // namespace kestrova
