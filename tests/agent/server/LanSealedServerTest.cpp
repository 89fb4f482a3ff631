/*
 * Runs a real server on a loopback port and follows sealed requests from socket to socket: the
 * route table authorizes them, a small status handler answers in plain JSON, and the exchange
 * seals that answer before it leaves. The exchange acts both as the table's security and as the
 * server's sealer, and shares one authorizer with the table, so replay state is common to all
 * requests. The steps build on each other: sequence numbers must be fresh, and the registry is
 * revoked and restored midway.
 */
#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"
#include "LanServerTestSupport.h"
#include "PairedPhoneFixture.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanRouteTable.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_sealed_server_test {

using testing::exchangeOverLoopback;
using testing::SimulatedPhone;
using testing::TemporaryFolder;

struct Answer {
  int status = 0;
  std::string contentType;
  Bytes body;
};

// Text without a blank line, such as "(connect failed)", gives status 0, so the caller's status
// check fails instead of the parsing.
Answer parseAnswer(const std::string& wire) {
  Answer answer;
  const auto split = wire.find("\r\n\r\n");
  if (split == std::string::npos) return answer;
  const std::string head = wire.substr(0, split);
  // "HTTP/1.1 " has nine characters, so the three digits start at index 9: "HTTP/1.1 200 OK" gives
  // 200.
  answer.status = std::stoi(head.substr(9, 3));
  const auto typeAt = head.find("Content-Type: ");
  // 14 is the length of "Content-Type: ". If this is the last header, no line end is found and
  // substr stops at the end of the head.
  answer.contentType = head.substr(typeAt + 14, head.find("\r\n", typeAt) - typeAt - 14);
  answer.body = bytesOf(wire.substr(split + 4));
  return answer;
}

class StatusOnly final : public LanStatusRouteHandler {
 public:
  HTTPResponse statusJSON(const HTTPRequest&) override { return jsonResponse(200, "OK", JsonValue::object()); }
  // This body is what the phone must find after opening the envelope.
  HTTPResponse statusV2JSON(const HTTPRequest&) override {
    return jsonResponse(200, "OK", JsonObjectBuilder(lanJSONResponseFormat()).add("state", std::string("ok")).build());
  }
};

TEST(LanSealedServer, PairedPhoneGetsSealedSignedAnswersOverTheWire) {
  TemporaryFolder folder;
  SimulatedPhone phone;
  const auto registryFile = folder / "paired-devices.json";
  const auto identityFile = folder / "Agent" / "lan-api-mac-identity.json";
  phone.writeRegistry(registryFile);

  // No clock is set here, so the phone has to stamp its requests with the system time.
  LanRequestAuthorizer::Options authorizerOptions;
  authorizerOptions.encryptedResponseConfig = phone.registryBase();
  authorizerOptions.deviceRegistryFile = registryFile;
  authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
  auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
  // Loading the identity creates the key file, which the phone reads further down.
  auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
      phone.registryBase(), MacIdentityKeyStore::loadOrCreate(identityFile), registryFile, authorizer});
  LanRouteTable::Options tableOptions;
  tableOptions.authorizer = authorizer;
  tableOptions.security = exchange;
  tableOptions.status = std::make_shared<StatusOnly>();
  tableOptions.hasSealingSettings = true;

  LanFileAPIServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.snapshotDirectory = folder / "ProviderSnapshot";
  serverOptions.deviceRegistryFile = registryFile;
  serverOptions.sealer = exchange;
  LanFileAPIServer server(serverOptions);
  server.setRouter(std::make_shared<LanRouteTable>(tableOptions));
  server.start();
  // The options name no port, so the server is asked which one it bound. Without one the test
  // stops here.
  const std::uint16_t port = server.lastBoundHTTPPort().value_or(0);
  ASSERT_NE(port, 0);

  // The phone pins the identity key as the key file holds it.
  const auto keyFile = Json::decode<MacIdentityKeyFile>(WholeFile::read(identityFile), MacIdentityKeyStore::fileFormat());
  phone.pinnedMacIdentityKey = *Base64::decode(keyFile.publicKeyBase64);

  for (const bool binary : {false, true}) {
    const std::string asks = binary ? "X-Kestrova-Envelope: 2\r\nX-Kestrova-Envelope-Encoding: binary"
                                    : "X-Kestrova-Envelope: 2";
    // The JSON round uses sequence 1 and the binary round 2, because the server remembers 1 by
    // then.
    const auto sent = phone.send("GET", "/kestrova/v2/status", "", binary ? 2 : 1,
                                 SystemClock::shared().now(), true, true, asks);
    const auto answer = parseAnswer(exchangeOverLoopback(port, SimulatedPhone::wire(sent)));
    ASSERT_EQ(answer.status, 200) << textOf(answer.body);
    const DirectTransportEnvelopeEncoding encoding =
        binary ? DirectTransportEnvelopeEncoding::binary : DirectTransportEnvelopeEncoding::json;
    EXPECT_EQ(answer.contentType, encoding.contentType());
    // The phone opens with the handler's own media type, not the envelope type seen on the wire.
    EXPECT_EQ(textOf(phone.open(sent, answer.body, "application/json", 200, encoding)), "{\"state\":\"ok\"}");

    // The same request again is a replay, answered in plain text.
    const auto replayed = parseAnswer(exchangeOverLoopback(port, SimulatedPhone::wire(sent)));
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(textOf(replayed.body), "replayed request\n");
  }

  // Refusals before the body: the head alone is answered, though the declared body never comes.
  const auto unsignedHead = exchangeOverLoopback(port, "POST /kestrova/v1/snapshot/refresh HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  // A server that waited for the declared 100000 bytes would not get them, as the client sends
  // nothing more and just reads.
  EXPECT_TRUE(unsignedHead.starts_with("HTTP/1.1 401 ")) << unsignedHead;
  // The running server must notice the revocation without a restart.
  phone.writeRegistry(registryFile, SystemClock::shared().now());
  auto revoked = phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 4, SystemClock::shared().now());
  std::string revokedHead = SimulatedPhone::wire(revoked);
  // Adding 4 keeps the blank line, so the server sees a complete head.
  revokedHead.resize(revokedHead.find("\r\n\r\n") + 4);  // the sealed body is never sent
  EXPECT_TRUE(exchangeOverLoopback(port, revokedHead).starts_with("HTTP/1.1 401 "));
  // Restores a valid record, or the next request would be refused before its route mattered.
  phone.writeRegistry(registryFile);

  // An unknown route is redacted to the generic body.
  const auto lost = phone.send("GET", "/kestrova/v2/nowhere", "", 3, SystemClock::shared().now());
  const auto notFound = parseAnswer(exchangeOverLoopback(port, SimulatedPhone::wire(lost)));
  // Sequence 3 is lower than the revoked request's 4, and the answer is still 404, not 401.
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.contentType, "application/json");
  EXPECT_EQ(textOf(notFound.body), "{\"error\":\"not_found\"}");
}

}  // namespace lan_sealed_server_test
}  // namespace kestrova
