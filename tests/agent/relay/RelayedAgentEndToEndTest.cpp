// The relay road end to end: the relay stand-in, the real agent started with its relay bridge, and
// a paired phone that reaches the agent only through the stand-in. The agent turns the setup's
// enrolment token into its bridge token, renews it, and hands the phone a relay token that the
// stand-in accepts; sealed requests pass the relay unchanged.

#include <gtest/gtest.h>

#include <fstream>

#include "core/relay/DirectRelayCredentials.h"
#include "core/relay/RelayStandIn.h"
#include "core/relay/RelayTokenClaims.h"
#include "core/v3/V3ListRequest.h"
#include "platform/crypto/Sha256.h"
#include "platform/json/Json.h"
#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace relayed_agent_end_to_end_test {

// This is 104 857 600 bytes.
constexpr std::size_t kLargeFileBytes = std::size_t{100} << 20;
// The space is deliberate work for the encoding: it appears as "tunnel%201" in the paths below and
// as a plain space in arguments and documents.
constexpr const char* kTunnel = "tunnel 1";
constexpr const char* kLongPollBridgeToken = "long-poll-bridge-token";
constexpr const char* kLongPollPhoneToken = "long-poll-phone-token";

// Bytes 0, 1 and 2 are 0, 131 and 6 (262 & 0xFF). The first term repeats after 256 bytes; the
// second adds one per 4096 bytes, so byte 4096 is 1 and not 0. Neighbouring blocks therefore
// differ, and a lost, doubled or swapped one changes the content. The whole pattern repeats after
// 1 MiB.
std::string bytePattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at * 131 + at / 4096) & 0xFF);
  return bytes;
}

class RelayedAgentTest : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override { home_.write("Served/notes.txt", "notes"); }

  std::string control(const std::string& route) {
    return testing::bodyOf(testing::httpExchange(
        relay_.port(), "POST " + route + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  }
  std::string tokens() { return testing::bodyOf(testing::get(relay_.port(), "/control/tokens")); }
  // Counts bridge and relay tokens alike, so compare two readings only where no bridge renewal can
  // fall between them.
  std::int64_t mintCount() { return JsonParser::parse(tokens()).find("mints")->asInteger(); }

  // A signed and sealed phone request sent to the relay under `prefix` instead of to the agent.
  std::string throughRelay(const testing::SimulatedPhone::Sent& sent, const std::string& prefix, const std::string& relayToken) {
    std::string wire = testing::SimulatedPhone::wire(sent);
    const auto space = wire.find(' ');
    // The prefix goes in front of the path after the request has been signed: "GET
    // /kestrova/v2/status" becomes "GET /relay/v2/tunnels/tunnel%201/origin/kestrova/v2/status".
    // The phone's signature does not know the prefix, so the relay must remove it before the agent
    // sees the request.
    wire.insert(space + 1, prefix);
    // The first line break ends the request line, so the relay's own authorization becomes the
    // first header. The phone's signed headers and body stay as they were.
    wire.insert(wire.find("\r\n") + 2, "X-Kestrova-Relay-Authorization: Bearer " + relayToken + "\r\nConnection: close\r\n");
    return testing::httpExchange(relay_.port(), wire);
  }

  template <class Result, class Request>
  Result relayedCall(V3Route route, const Request& message, const std::string& prefix, const std::string& relayToken) {
    const auto sent = request(route, textOf(V3Protocol::encode(message)));
    const std::string answer = throughRelay(sent, prefix, relayToken);
    // An answer other than 200 is thrown with its first 300 characters. The polling loops below
    // catch this as "not ready yet"; outside them it fails the test with a readable reason.
    if (testing::statusOf(answer) != 200) throw std::runtime_error("relayed: " + answer.substr(0, 300));
    // The answer is opened with the very request it belongs to, so keep the sent object until the
    // answer has arrived.
    const Bytes plaintext = phone_.open(sent, bytesOf(testing::bodyOf(answer)), "application/json", 200,
                                        DirectTransportEnvelopeEncoding::json);
    return V3Protocol::decode<V3Response<Result>>(plaintext).get();
  }

  // The sealed document of a GET route, asked for over the agent's own HTTPS listener.
  testing::HTTPAnswer sealedGet(const std::string& path, Bytes* plaintext) {
    // Each request takes a new sequence number, also when the same path is asked for again.
    const auto sent = phone_.send("GET", path, "", nextSequence_++, SystemClock::shared().now(), true, true,
                                  "X-Kestrova-Envelope: 2");
    auto answer = send(sent);
    // The plaintext is written only for a 200, so check the status before reading it. Pass null
    // when only the status matters.
    if (answer.status == 200 && plaintext != nullptr) {
      *plaintext = phone_.open(sent, bytesOf(answer.body), "application/json", 200, DirectTransportEnvelopeEncoding::json);
    }
    return answer;
  }

  // The initialiser reads the phone's device ID from the base class, which is constructed earlier.
  // Minted bridge tokens live 4 s, which makes a renewal due after 2 s and lets a test see one
  // without a long wait.
  testing::RelayStandIn relay_{{"--base", "/relay", "--enroll-token", "enrol-1", "--target-device-id", phone_.macDeviceID,
                                "--bridge-token", kLongPollBridgeToken, "--bridge-token-ttl", "4", "--poll-hold-ms", "500"}};
};

class WebSocketRelayedAgent : public RelayedAgentTest {
 protected:
  std::vector<std::string> extraRunArguments() override {
    // The file is written together with the arguments that name it, so it is there when the agent
    // starts. The leading empty line must be skipped to find the token.
    home_.write("relay/enroll-token", "\nenrol-1\n");
    return {"--enable-relay-bridge", "--relay-transport", "websocket", "--relay-bridge-base-url", relay_.url("/relay"),
            "--relay-bridge-tunnel-id", kTunnel, "--relay-bridge-target-device-id", phone_.macDeviceID,
            "--relay-bridge-token-file", (home_ / "relay" / "bridge-token").string(), "--relay-enroll-token-file",
            (home_ / "relay" / "enroll-token").string(), "--heartbeat-interval", "1"};
  }
};

// Follows one agent through its whole relay life: enrol, connect, renew, mint a relay token for
// the phone, and serve the phone through the relay. The steps depend on each other, so most waits
// are assertions that stop the test and print the agent's log.
TEST_F(WebSocketRelayedAgent, EnrolsRenewsAndRelaysSealedRequestsWithAMintedRelayToken) {
  const auto bridgeTokenFile = home_ / "relay" / "bridge-token";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(bridgeTokenFile); }, std::chrono::seconds(60)))
      << agentLog();
  // Polled rather than checked once, because the bridge token file can appear before the enrolment
  // file is removed.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(home_ / "relay" / "enroll-token"); }));
  EXPECT_EQ(testing::permissionsOf(bridgeTokenFile), 0600u);
  // Kept whole, with its newline, only to notice later that the file has changed.
  const std::string enrolled = testing::readFile(bridgeTokenFile);
  ASSERT_TRUE(testing::eventually([&] { return control("/control/state").find(R"("connected":true)") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << agentLog();

  // Lifetime 4 s: renewed from 2 s on, and the bridge connects again with the new token.
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(bridgeTokenFile) != enrolled; }, std::chrono::seconds(30)))
      << agentLog();
  // The last character is the newline that ends the stored token, and it must go before the claims
  // are read.
  const auto renewed = RelayTokenClaims::fromToken(testing::readFile(bridgeTokenFile).substr(0, testing::readFile(bridgeTokenFile).size() - 1));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->scope, "bridge");
  // Long lifetimes from here on, so that the traffic below is not cut by renewals.
  control("/control/bridge-token-ttl?seconds=3600");
  // The new lifetime applies to tokens minted after the control call, so the 4 s token must first
  // be replaced. Claims spanning exactly 3600 s show that this has happened; a read that yields no
  // claims just counts as not yet.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto claims = RelayTokenClaims::fromToken(testing::readFile(bridgeTokenFile).substr(0, testing::readFile(bridgeTokenFile).find('\n')));
        return claims && claims->expiresAt - claims->issuedAt == 3600;
      },
      std::chrono::seconds(30)));
  // A renewal makes the bridge connect again, so the connection seen earlier proves nothing now
  // and has to be awaited once more.
  ASSERT_TRUE(testing::eventually([&] { return control("/control/state").find(R"("connected":true)") != std::string::npos; },
                                  std::chrono::seconds(60)));

  Bytes document;
  // Asked for directly, since the phone needs this document before it can use the relay.
  const auto credentialsAnswer = sealedGet(std::string(DirectRelayCredentials::path), &document);
  ASSERT_EQ(credentialsAnswer.status, 200) << credentialsAnswer.body;
  const auto credentials = Json::decode<DirectRelayCredentials>(textOf(document), JsonFormat{});
  EXPECT_EQ(credentials.relayBaseURL, relay_.url("/relay"));
  EXPECT_EQ(credentials.tunnelID, kTunnel);
  EXPECT_EQ(credentials.targetDeviceID, phone_.macDeviceID);
  EXPECT_EQ(credentials.protocolVersion, 2);
  const auto relayClaims = RelayTokenClaims::fromToken(credentials.relayToken);
  ASSERT_TRUE(relayClaims.has_value());
  EXPECT_EQ(relayClaims->scope, "relay");
  // The relay token lives a week, 604 800 s, whatever lifetime the bridge token has.
  EXPECT_EQ(credentials.expiresAt - relayClaims->issuedAt, 604'800);
  // Cached: a second request mints nothing.
  const auto mintsBefore = mintCount();
  ASSERT_EQ(sealedGet(std::string(DirectRelayCredentials::path), nullptr).status, 200);
  // A bridge renewal would raise this count as well. With tokens of 3600 s the next one is due
  // only after 1800 s, so an equal count really means that the cached relay token was used.
  EXPECT_EQ(mintCount(), mintsBefore);

  const std::string origin = "/relay/v2/tunnels/tunnel%201/origin";
  // The relay token opens the tunnel; anything else does not.
  EXPECT_EQ(testing::statusOf(throughRelay(request(V3Route::hello, textOf(V3Protocol::encode(V3HelloRequest{1, "x"}))), origin,
                                           "not-a-token")),
            401);
  // Declared outside the polling lambda because the list request below needs the root ID from the
  // last, successful answer.
  std::optional<V3HelloResponse> ready;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          ready = relayedCall<V3HelloResponse>(V3Route::hello, V3HelloRequest{1, "relayed"}, origin, credentials.relayToken);
          // The agent answers hello before its index is complete. Listing earlier could miss the
          // file, so the wait goes on until the index is ready and the one root is reported.
          return ready->index.state == V3IndexState::ready && ready->roots.size() == 1;
        } catch (const std::exception&) {
          // Errors while the agent or its tunnel is still starting count as another round, not as
          // a failure; a lasting one ends in the timeout.
          return false;
        }
      },
      std::chrono::seconds(120)))
      << agentLog();
  // The sealed V3 list passes the relay unchanged and opens.
  const auto list = relayedCall<V3ListResponse>(V3Route::list, V3ListRequest{ready->roots[0].rootItemID, std::nullopt, 100},
                                                origin, credentials.relayToken);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].name, "notes.txt");

  // The status document, itself relayed, reports the relay.
  const auto status = phone_.send("GET", "/kestrova/v2/status", "", nextSequence_++, SystemClock::shared().now(), true, true,
                                  "X-Kestrova-Envelope: 2");
  // Carrying the status request over the relay also makes sure that the tunnel is in use when the
  // document reports "connected".
  const std::string statusAnswer = throughRelay(status, origin, credentials.relayToken);
  ASSERT_EQ(testing::statusOf(statusAnswer), 200) << statusAnswer.substr(0, 300);
  const std::string statusJSON = textOf(phone_.open(status, bytesOf(testing::bodyOf(statusAnswer)), "application/json", 200,
                                                    DirectTransportEnvelopeEncoding::json));
  const JsonValue statusDocument = JsonParser::parse(statusJSON);
  const JsonValue* relayBlock = statusDocument.find("relay");
  // Must stop the test when the block is missing, since the lines below dereference the pointer.
  ASSERT_NE(relayBlock, nullptr) << statusJSON;
  EXPECT_TRUE(relayBlock->find("configured")->asBool());
  EXPECT_TRUE(relayBlock->find("connected")->asBool()) << statusJSON;
  EXPECT_EQ(relayBlock->find("tunnelID")->asString(), kTunnel);
  EXPECT_NE(relayBlock->find("bridgeTokenExpiresAt"), nullptr) << statusJSON;
  // Tokens never reach the log or the status document.
  const std::string token = testing::readFile(bridgeTokenFile);
  // The bridge and relay tokens of this test start with "v1.", so searching for that prefix finds
  // either of them in the status document.
  EXPECT_EQ(statusJSON.find("v1."), std::string::npos);
  // The newline is cut off because a token inside a log line need not be followed by one, and the
  // search would then miss it.
  EXPECT_EQ(agentLog().find(token.substr(0, token.size() - 1)), std::string::npos);
  EXPECT_EQ(agentLog().find(credentials.relayToken), std::string::npos);
  EXPECT_EQ(testing::readFile(home_ / "state" / "status.json").find("v1."), std::string::npos);
  EXPECT_TRUE(agent_->running()) << agentLog();
}

// An agent without served folders, whose snapshot route serves a 100 MiB file, reached with a
// literal bridge token: the download is signed by the phone and sealed by the agent, and passes the
// relay unchanged.
class WebSocketRelayedDownload : public RelayedAgentTest {
 protected:
  // Replaces the served folder with one large snapshot file. The temporary stream is closed at the
  // end of its statement, so the file is complete on return.
  void prepareServedTree() override {
    std::filesystem::create_directories(home_ / "snapshot");
    std::ofstream(home_ / "snapshot" / "provider-snapshot.json", std::ios::binary) << bytePattern(kLargeFileBytes);
  }
  // No served folders are passed, as the snapshot directory is the only content this agent needs.
  std::vector<std::string> rootArguments() const override { return {}; }
  // The bridge token is given literally and neither token file is named, so no enrolment precedes
  // the connection.
  std::vector<std::string> extraRunArguments() override {
    return {"--provider-snapshot-dir", (home_ / "snapshot").string(), "--enable-relay-bridge", "--relay-transport",
            "websocket", "--relay-bridge-base-url", relay_.url("/relay"), "--relay-bridge-tunnel-id", kTunnel,
            "--relay-bridge-target-device-id", phone_.macDeviceID, "--relay-bridge-token", kLongPollBridgeToken};
  }
};

// Sends 100 MiB through the tunnel as one sealed binary answer and compares the opened content
// with the pattern.
TEST_F(WebSocketRelayedDownload, A100MiBAnswerPassesTheRelayUnchanged) {
  ASSERT_TRUE(testing::eventually([&] { return control("/control/state").find(R"("connected":true)") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << agentLog();
  const auto download = phone_.send("GET", "/kestrova/v1/snapshot", "", nextSequence_++, SystemClock::shared().now(), false,
                                    true, "X-Kestrova-Envelope: 2\r\nX-Kestrova-Envelope-Encoding: binary");
  const std::string answer = throughRelay(download, "/relay/v2/tunnels/tunnel%201/origin", "phone");
  ASSERT_EQ(testing::statusOf(answer), 200) << answer.substr(0, 300) << agentLog();
  // The encoding given here must match the one asked for in the request header, which is binary
  // and not JSON as in the other calls.
  const Bytes content = phone_.open(download, bytesOf(testing::bodyOf(answer)), "application/json", 200,
                                    DirectTransportEnvelopeEncoding::binary);
  ASSERT_EQ(content.size(), kLargeFileBytes);
  // Comparing digests keeps a mismatch from printing 100 MiB of content.
  EXPECT_EQ(Sha256::hash(content), Sha256::hash(bytesOf(bytePattern(kLargeFileBytes))));
  // A byte changed on the way would not open.
  std::string tampered = testing::bodyOf(answer);
  // Flips a single bit in the middle of the sealed body, leaving its length unchanged, so only the
  // seal can reveal it.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_ANY_THROW(phone_.open(download, bytesOf(tampered), "application/json", 200, DirectTransportEnvelopeEncoding::binary));
}

// Names no transport, and the agent then polls the relay instead of opening a WebSocket. It uses a
// literal bridge token and thus has no token file to maintain.
class LongPollRelayedAgent : public RelayedAgentTest {
 protected:
  void prepareServedTree() override { home_.write("Served/notes.txt", "notes"); }
  std::vector<std::string> extraRunArguments() override {
    return {"--enable-relay-bridge", "--relay-bridge-base-url", relay_.url("/relay"), "--relay-bridge-tunnel-id", kTunnel,
            "--relay-bridge-target-device-id", phone_.macDeviceID, "--relay-bridge-token", kLongPollBridgeToken,
            "--relay-bridge-poll-interval", "0.05", "--heartbeat-interval", "1"};
  }
};

// The same sealed hello and list as over the WebSocket, but through the polling tunnel. Two limits
// come with it: local control paths are refused, and no relay credentials are handed out.
TEST_F(LongPollRelayedAgent, RelaysSealedRequestsAndHasNoRelayCredentials) {
  // The polling routes have a prefix of their own, without the "/origin" part that the WebSocket
  // tunnel ends in.
  const std::string tunnel = "/relay/kestrova-relay/v1/tunnels/tunnel%201";
  std::optional<V3HelloResponse> ready;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          // The phone uses a fixed token here, since this agent cannot mint one for it.
          ready = relayedCall<V3HelloResponse>(V3Route::hello, V3HelloRequest{1, "polled"}, tunnel, kLongPollPhoneToken);
          return ready->index.state == V3IndexState::ready && ready->roots.size() == 1;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120)))
      << agentLog();
  const auto list = relayedCall<V3ListResponse>(V3Route::list, V3ListRequest{ready->roots[0].rootItemID, std::nullopt, 100},
                                                tunnel, kLongPollPhoneToken);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].name, "notes.txt");

  // Local control never passes the relay; the bridge answers for the origin.
  const std::string local = testing::httpExchange(
      relay_.port(), "GET " + tunnel + "/kestrova/local/overview HTTP/1.1\r\nHost: x\r\nX-Kestrova-Relay-Authorization: "
                     "Bearer p\r\nConnection: close\r\n\r\n");
  // The 502 and its text come from the bridge on the agent's side, so the request did cross the
  // relay but was stopped before the local control route.
  EXPECT_EQ(testing::statusOf(local), 502);
  EXPECT_EQ(testing::bodyOf(local), "local origin bridge error: Invalid direct relay bridge URL: /kestrova/local/overview\n");

  // Without a credential manager the route says the relay is not configured for phones.
  const auto credentials = sealedGet(std::string(DirectRelayCredentials::path), nullptr);
  EXPECT_EQ(credentials.status, 404);
  // Zero for the whole run: the agent neither enrolled nor renewed, and the credentials request
  // above did not cause a mint either.
  EXPECT_EQ(mintCount(), 0);
  EXPECT_TRUE(agent_->running()) << agentLog();
}

}  // namespace relayed_agent_end_to_end_test
}  // namespace kestrova
