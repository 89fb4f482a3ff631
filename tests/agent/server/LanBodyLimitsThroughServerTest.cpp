#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <thread>

#include "LanServerTestSupport.h"
#include "PairedPhoneFixture.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/v3/LanV3Handoff.h"
#include "agent/v3/RefusingItemIndex.h"
#include "agent/v3/V3TransportGateRules.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace lan_body_limits_through_server_test {

using testing::SimulatedPhone;
using testing::TemporaryFolder;

// Counts what reaches a handler: a refusal before the body must leave every count at zero.
class CountingDispatcher final : public LanV3Dispatcher {
 public:
  Bytes route(V3Route, const Bytes&, const V3RequestContext&) override {
    ++calls;
    return bytesOf("{}");
  }
  // Not counted, so an error encoded through the dispatcher does not pass for a request that ran.
  Bytes encodeError(const V3Error&) const override { return bytesOf("{\"error\":{\"code\":\"internalError\"}}"); }
  // Atomic because the test sends its requests from four threads at once, and handlers may then
  // run side by side.
  std::atomic<int> calls{0};
};

// Each route handler ends in answered(), so one counter shows whether a request got past the
// checks, whichever route it took.
class CountingFiles final : public LanFileRouteHandler {
 public:
  HTTPResponse uploadStatusResponse(const std::string&, HTTPRequest&) override { return answered(); }
  HTTPResponse contentResponse(const std::string&, HTTPRequest&) override { return answered(); }
  HTTPResponse receiveUploadChunkResponse(const std::string&, HTTPRequest&) override { return answered(); }
  HTTPResponse replaceContentResponse(const std::string&, HTTPRequest&) override { return answered(); }
  HTTPResponse commitReplaceUploadResponse(const std::string&, const std::string&, HTTPRequest&) override {
    return answered();
  }
  HTTPResponse commitCreateUploadResponse(const LanCreateUploadPath&, const std::string&, HTTPRequest&) override {
    return answered();
  }
  HTTPResponse createItemResponse(const LanCreatePath&, HTTPRequest&) override { return answered(); }
  HTTPResponse moveItemResponse(const std::string&, HTTPRequest&) override { return answered(); }
  HTTPResponse deleteItemResponse(const std::string&, HTTPRequest&) override { return answered(); }
  std::atomic<int> calls{0};

 private:
  HTTPResponse answered() {
    ++calls;
    return HTTPResponse::text(200, "OK", "");
  }
};

// The head of a request as sent, with its Content-Length replaced: the body itself is never sent,
// so a server that tried to read it would wait until its receive time-out and answer 400 instead.
std::string headDeclaring(const std::string& method, const std::string& target, const std::string& headerLines,
                          std::int64_t length) {
  // headerLines is joined on without a separator: it must be empty or end in CRLF, or its last
  // field would run into Content-Length.
  return method + " " + target + " HTTP/1.1\r\nHost: mac\r\n" + headerLines +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Takes the phone's headers, method and path as they were made for the small body and changes only
// the length declared, so the head still carries its proof while announcing a size the phone never
// had.
std::string headDeclaring(const SimulatedPhone::Sent& sent, std::int64_t length) {
  std::string lines;
  for (const auto& [name, value] : sent.outgoing.headerFields()) lines += name + ": " + value + "\r\n";
  return headDeclaring(sent.request.method, sent.request.rawPath, lines, length);
}

// The complete response, header order included, since answers are compared as whole strings. The
// length follows from the body: "unauthorized" gives 12, and with its newline 13, so the two
// spellings used below are different answers.
std::string plainAnswer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
}

TEST(LanBodyLimitsThroughServer, AnswersBodiesOverTheLimitAndRefusedRequestsWithoutReadingTheirBodies) {
  TemporaryFolder folder;
  SimulatedPhone phone;
  const auto registryFile = folder / "paired-devices.json";
  // Written before the authorizer, the exchange and the server are given its path, so the phone is
  // already paired when the first request comes.
  phone.writeRegistry(registryFile);

  LanRequestAuthorizer::Options authorizerOptions;
  authorizerOptions.token = "secret";
  authorizerOptions.encryptedResponseConfig = phone.registryBase();
  authorizerOptions.deviceRegistryFile = registryFile;
  // Lets the bearer token count although a device registry is set. The bearer cases that expect
  // 413 or 426 need this; without it they would end as 401 before size or route mattered.
  authorizerOptions.allowsBearerWithDeviceRegistry = true;
  // Remembers the nonces of signed requests; the "replayed request" answers counted below come
  // from it.
  authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
  // One authorizer serves both the sealed exchange and the route table, so a nonce claimed on
  // either path is held in the same replay guard.
  auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
  auto exchange = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{
      phone.registryBase(), MacIdentityKeyStore::loadOrCreate(folder / "Agent" / "lan-api-mac-identity.json"),
      registryFile, authorizer});
  auto dispatcher = std::make_shared<CountingDispatcher>();
  // The factory hands out the same dispatcher however often it is called, so the count read at the
  // end covers each call.
  auto handoff = std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
      exchange, folder / "ProviderSnapshot",
      [dispatcher](std::shared_ptr<AgentItemIndex>, const std::filesystem::path&) { return dispatcher; }, {}});
  handoff->setItemIndex(std::make_shared<testing::RefusingItemIndex>());
  auto files = std::make_shared<CountingFiles>();

  LanRouteTable::Options tableOptions;
  tableOptions.authorizer = authorizer;
  tableOptions.security = exchange;
  tableOptions.v3 = handoff;
  tableOptions.files = files;
  tableOptions.hasSealingSettings = true;
  LanFileAPIServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.token = "secret";
  serverOptions.snapshotDirectory = folder / "ProviderSnapshot";
  serverOptions.deviceRegistryFile = registryFile;
  serverOptions.sealer = exchange;
  LanFileAPIServer server(serverOptions);
  server.setRouter(std::make_shared<LanRouteTable>(tableOptions));
  server.setAllowsBearerWithDeviceRegistry(true);
  server.start();
  // No port was chosen above, so the one the server was bound to is read back after start(). A
  // missing port becomes 0, and the assertion then stops the test before a client tries to
  // connect.
  const std::uint16_t port = server.lastBoundHTTPPort().value_or(0);
  ASSERT_NE(port, 0);

  // One time stamps the signed requests, which are sent only later, case after case. Each takes a
  // number of its own, 1 to 7: one replay guard sees them all, so no two may share a nonce.
  const Date now = SystemClock::shared().now();
  const std::string bearer = "Authorization: Bearer secret\r\n";
  const std::string sealedChunkLimit = std::to_string(V3TransportGateRules::maxSealedChunkBodyBytes);
  const std::int64_t sixtyMiB = 60 << 20;
  // Built from the constant, so it follows a change of the sealed limit. The limits 1048576 and
  // 67108864 are written out in the cases and have to be changed there by hand.
  const std::string chunkTooLarge = "request body exceeds the per-chunk limit of " + sealedChunkLimit + " bytes\n";
  const std::string legacyChunks = "/kestrova/v1/files/item-1/content/uploads/up-1/chunks";
  struct Case {
    const char* what;
    std::string head;
    std::string answer;
  };
  // Proof comes before size: 60 MiB without a signature is 401, not 413. A retired route answers
  // 426 ahead of the size too, but only to a caller who proved itself. Limits are probed one byte
  // over: 1048577 against 1048576, and 67108865 against 64 << 20 = 67108864. The encoded ".."
  // shows that a path must be acceptable to earn the chunk limit: its 2 MiB would fit in 64 MiB,
  // yet it is held to 1048576.
  const Case cases[] = {
      {"a signed, sealed V3 chunk of 60 MiB",
       headDeclaring(phone.send("POST", "/kestrova/v3/upload-chunk", "{}", 1, now, true, true, "X-Kestrova-Envelope: 2"),
                     sixtyMiB),
       plainAnswer(413, "Payload Too Large", chunkTooLarge)},
      {"a signed, sealed V3 chunk one byte over its envelope's limit",
       headDeclaring(phone.send("POST", "/kestrova/v3/upload-chunk", "{}", 2, now),
                     V3TransportGateRules::maxSealedChunkBodyBytes + 1),
       plainAnswer(413, "Payload Too Large", chunkTooLarge)},
      {"a signed, sealed V3 list over the general limit",
       headDeclaring(phone.send("POST", "/kestrova/v3/list", "{}", 3, now), 1048577),
       plainAnswer(413, "Payload Too Large", "request body exceeds 1048576 bytes\n")},
      {"a bearer V3 chunk", headDeclaring("POST", "/kestrova/v3/upload-chunk", bearer, sixtyMiB),
       plainAnswer(401, "Unauthorized", "unauthorized")},
      {"a bearer V3 list of little body", headDeclaring("POST", "/kestrova/v3/list", bearer, 10),
       plainAnswer(401, "Unauthorized", "unauthorized")},
      {"a V3 chunk with no proof at all", headDeclaring("POST", "/kestrova/v3/upload-chunk", "", sixtyMiB),
       plainAnswer(401, "Unauthorized", "unauthorized")},
      {"a sealed but unsigned V3 chunk",
       headDeclaring(phone.send("POST", "/kestrova/v3/upload-chunk", "{}", 4, now, true, false), sixtyMiB),
       plainAnswer(401, "Unauthorized", "unauthorized")},
      {"a bearer create by name (retired)",
       headDeclaring("POST", "/kestrova/v1/items/item-1/children/a.bin/content", bearer, 64 << 20),
       plainAnswer(426, "Upgrade Required", "update the Kestrova app")},
      {"a signed create by name (retired)",
       headDeclaring(phone.send("POST", "/kestrova/v1/items/item-1/children/a.bin/content", "x", 5, now), 64 << 20),
       plainAnswer(426, "Upgrade Required", "update the Kestrova app")},
      {"an unauthorised create by name", headDeclaring("POST", "/kestrova/v1/items/item-1/children/a.bin/content",
                                                       "Authorization: Bearer guess\r\n", 64 << 20),
       plainAnswer(401, "Unauthorized", "unauthorized\n")},
      {"a bearer path-based chunk over 64 MiB", headDeclaring("PUT", legacyChunks, bearer, (64 << 20) + 1),
       plainAnswer(413, "Payload Too Large", "request body exceeds the per-chunk limit of 67108864 bytes\n")},
      {"a signed, sealed path-based chunk over 64 MiB",
       headDeclaring(phone.send("PUT", legacyChunks, "x", 6, now), (64 << 20) + 1),
       plainAnswer(413, "Payload Too Large", "request body exceeds the per-chunk limit of 67108864 bytes\n")},
      {"an unauthorised path-based chunk", headDeclaring("PUT", legacyChunks, "", 1 << 20),
       plainAnswer(401, "Unauthorized", "unauthorized\n")},
      {"a bearer request to a route without uploads", headDeclaring("PATCH", "/kestrova/v1/items/item-1", bearer, 2 << 20),
       plainAnswer(413, "Payload Too Large", "request body exceeds 1048576 bytes\n")},
      {"a chunk path naming \"..\"",
       headDeclaring("PUT", "/kestrova/v1/files/%2E%2E/content/uploads/up-1/chunks", bearer, 2 << 20),
       plainAnswer(413, "Payload Too Large", "request body exceeds 1048576 bytes\n")},
  };
  // Four at once, as a client that wants to fill the agent's memory sends them. Of four copies of
  // one signed head, the first to be checked claims its nonce, and the others meanwhile are
  // replays; a refusal runs nothing and gives the nonce back, so a copy checked after it is
  // refused in its turn, for its size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sized before the threads start and not resized after, so the references they hold stay
    // valid. Each thread writes only its own element, which is why no lock is needed.
    std::vector<std::string> answers(4);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&] { answer = testing::exchangeOverLoopback(port, c.head); });
    }
    // The answers may be read only after the joins; until then the threads are still writing them,
    // and still reading c.
    for (auto& client : clients) client.join();
    // Only a signed head carries a nonce that can be replayed. The sealed but unsigned case lacks
    // this header and so belongs with those that expect four equal answers.
    const bool signedHead = c.head.find("X-Kestrova-Auth-Signature") != std::string::npos;
    const auto expected = std::count(answers.begin(), answers.end(), c.answer);
    if (signedHead) {
      // How many copies overlap depends on timing, so only the sum is fixed: with 3 refused for
      // their size, exactly 1 must be a replay. Any other answer, such as a 400 after a time-out,
      // breaks the sum.
      EXPECT_GE(expected, 1);
      // V3 refusals are bare words, the others a line.
      EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                              [](const std::string& answer) {
                                return answer == plainAnswer(401, "Unauthorized", "replayed request") ||
                                       answer == plainAnswer(401, "Unauthorized", "replayed request\n");
                              }),
                4 - expected);
    } else {
      // Without a nonce no copy can get in another's way, so the four answers must be the same.
      EXPECT_EQ(expected, 4);
    }
  }
  // Covers the whole table: 15 cases of four requests each, 60 in all, and not one may have run a
  // handler.
  EXPECT_EQ(dispatcher->calls.load(), 0);
  EXPECT_EQ(files->calls.load(), 0);

  // Within its limit, the same signed chunk reaches the dispatcher, its body read and opened.
  const auto sent = phone.send("POST", "/kestrova/v3/upload-chunk", "{}", 7, now, true, true, "X-Kestrova-Envelope: 2");
  const auto answer = testing::exchangeOverLoopback(port, SimulatedPhone::wire(sent));
  // Only the status line is checked, and a failure prints no more than the first 80 bytes of the
  // answer.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
  // Exactly one: the zero above was not owed to a dispatcher that nothing could reach.
  EXPECT_EQ(dispatcher->calls.load(), 1);
}

}  // namespace lan_body_limits_through_server_test
}  // namespace kestrova
