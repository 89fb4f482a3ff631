/*
 * Sends raw HTTP requests over loopback to a running server and checks the answers of its status,
 * change feed, snapshot refresh and local control routes, and what the request log keeps of them.
 * The fixture writes a status file and a snapshot, wires the handlers into a route table and
 * starts the server before each test. The status documents and the snapshot routes share one facts
 * cache, so a refresh asked for over HTTP shows in the next status answer. The export itself is a
 * stub that counts its calls.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "LanServerTestSupport.h"
#include "LanStatusTestSupport.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/server/LanServiceRoutes.h"
#include "agent/server/LanSnapshotRoutes.h"
#include "agent/server/LanStatusDocuments.h"
#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {
namespace lan_handlers_through_server_test {

using testing::agentStatusForLan;
using testing::readFile;
using testing::eventually;
using testing::SocketPair;
using testing::TemporaryFolder;

std::string exchange(std::uint16_t port, const std::string& text) {
  return testing::exchangeOverLoopback(port, text);
}

// Skips the four bytes of the blank line that ends the head. An answer without one gives an empty
// string, so a comparison with an expected body fails instead of throwing.
std::string bodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class SecretLocalControl final : public LanLocalControlService {
 public:
  // The lookup is an exact match on the lower-case name, while the test sends
  // X-Kestrova-Local-Token, so header names must be lower-cased before they get here.
  bool acceptsToken(const std::map<std::string, std::string>& headers) const override {
    const auto token = headers.find("x-kestrova-local-token");
    return token != headers.end() && token->second == "local-secret-7";
  }
  // Checks the token itself, so a request that reaches it without the right one gets a 401 and not
  // the payload. SECRETPAYLOAD is a marker the log test searches for.
  LanLocalControlResponse response(const LanLocalControlRequest& request) override {
    if (!acceptsToken(request.headers)) return {401, "Unauthorized", bytesOf("local token required\n"), "text/plain"};
    return {200, "OK", bytesOf(R"({"invitation":"kestrova-pairing-v2:SECRETPAYLOAD"})"), "application/json"};
  }
};

// The real server and route table with this folder's handlers, over loopback with a bearer token.
struct HandlersThroughServer : ::testing::Test {
  TemporaryFolder folder;
  std::filesystem::path snapshotDirectory = folder / "ProviderSnapshot";
  // Built before SetUp writes status.json, so the cache has to pick the file up later. It uses
  // folder and snapshotDirectory, which must stay declared above it.
  std::shared_ptr<LanStatusSnapshotCache> statusFacts =
      std::make_shared<LanStatusSnapshotCache>(folder / "status.json", snapshotDirectory);
  std::shared_ptr<LanStatusDocuments> documents;
  int exports = 0;
  // Declared last and so destroyed first, while the folder, the documents and the counter that its
  // handlers use still exist.
  std::unique_ptr<LanFileAPIServer> server;

  void SetUp() override {
    folder.write("status.json", agentStatusForLan(5, {"/srv/Photos"}).encoded());
    ProviderSnapshot::make(dates::fromWholeSeconds(1'700'000'000), {}, {}, 0, 0, std::nullopt).write(snapshotDirectory);

    LanRequestAuthorizer::Options authorization;
    // The same token goes into the server's options below and into the default headers of get();
    // the three must agree or the plain requests are refused.
    authorization.token = "bearer-secret";
    authorization.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    authorization.channel = [](const HTTPRequest&) { return LanRequestChannel{false, true}; };
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorization);
    auto security = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{{}, {}, {}, authorizer});

    LanStatusDocumentsOptions statusOptions;
    statusOptions.host = "127.0.0.1";
    statusOptions.snapshotDirectory = snapshotDirectory;
    statusOptions.hasRequestLog = true;
    statusOptions.snapshotFacts = statusFacts;
    documents = std::make_shared<LanStatusDocuments>(statusOptions);

    LanSnapshotRoutesOptions snapshotOptions;
    snapshotOptions.snapshotCache = std::make_shared<ProviderSnapshotCache>(snapshotDirectory);
    // Stands in for a real export: it writes nothing and reports 9 items, a number unlike the 5 in
    // status.json, so a test can tell which of them a status answer shows.
    snapshotOptions.refreshSnapshot = [this] {
      ++exports;
      return ProviderSnapshotStatus{snapshotDirectory.string(), dates::fromWholeSeconds(1'700'003'000), 1, 9, 0, 0, 0};
    };
    snapshotOptions.statusFacts = statusFacts;
    // One object fills the paired, local control and pairing places of the table.
    auto services = std::make_shared<LanServiceRoutes>(
        LanServiceRoutesOptions{security, std::make_shared<SecretLocalControl>(), nullptr, {}, {}});

    LanRouteTable::Options table;
    table.authorizer = authorizer;
    table.security = security;
    table.status = documents;
    table.snapshot = std::make_shared<LanSnapshotRoutes>(snapshotOptions);
    table.paired = services;
    table.localControl = services;
    table.pairing = services;
    table.snapshotDirectory = snapshotDirectory;

    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.token = "bearer-secret";
    options.snapshotDirectory = snapshotDirectory;
    options.requestLog = LanFileAPIServer::makeRequestLog(folder / "Agent");
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(std::make_shared<LanRouteTable>(table));
    server->start();
  }

  // Headers passed in replace the bearer header instead of adding to it, and each must end with
  // its own CRLF because the blank line is appended here. An empty string sends no credentials.
  std::string get(const std::string& target, const std::string& headers = "Authorization: Bearer bearer-secret\r\n") {
    return exchange(server->lastBoundHTTPPort().value_or(0), "GET " + target + " HTTP/1.1\r\nHost: mac\r\n" + headers + "\r\n");
  }
};

TEST_F(HandlersThroughServer, StatusDocumentsAndTheirDegradedForm) {
  auto answer = get("/kestrova/v2/status");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
  // Compares with the very object the server answers from, which shows that the body arrives
  // unchanged; the next check pins its content.
  EXPECT_EQ(bodyOf(answer), textOf(documents->statusV2JSON()));
  EXPECT_NE(bodyOf(answer).find(R"("itemCount":5,)"), std::string::npos);
  EXPECT_EQ(bodyOf(get("/kestrova/v1/status")),
            R"({"agentHeartbeatAt":"2023-11-14T22:28:20Z","generatedAt":"2023-11-14T22:23:20Z","itemCount":5,)"
            R"("selectedRootCount":1,"status":"ok"})");
  EXPECT_TRUE(get("/kestrova/v2/status", "").starts_with("HTTP/1.1 401 "));

  // The server keeps running, so the cache must notice that the file is gone and must not go on
  // serving the 5 items it has already answered with.
  std::filesystem::remove(folder / "status.json");
  EXPECT_EQ(bodyOf(get("/kestrova/v1/status")), R"({"itemCount":0,"status":"degraded"})");
}

TEST_F(HandlersThroughServer, ChangeFeedAndRefresh) {
  EXPECT_TRUE(get("/kestrova/v2/changes").starts_with("HTTP/1.1 200 OK\r\n"));
  const auto refused = get("/kestrova/v2/changes?since=abc");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused;
  EXPECT_EQ(bodyOf(refused), "invalid since anchor: abc\n");

  // Written out by hand because get() can send only GET requests.
  const auto refreshed = exchange(server->lastBoundHTTPPort().value_or(0),
                                  "POST /kestrova/v1/snapshot/refresh HTTP/1.1\r\nHost: mac\r\n"
                                  "Authorization: Bearer bearer-secret\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(refreshed.starts_with("HTTP/1.1 200 OK\r\n")) << refreshed;
  EXPECT_EQ(exports, 1);
  // status.json still says 5, so the 9 can come only from the status that the refresh returned,
  // passed on through the shared facts cache.
  EXPECT_NE(bodyOf(get("/kestrova/v2/status")).find(R"("itemCount":9,)"), std::string::npos);
}

TEST_F(HandlersThroughServer, LocalAnswersAndTheLocalTokenStayOutOfTheRequestLog) {
  // These headers take the place of the bearer token, so the local token alone must open this
  // route.
  const auto answer = get("/kestrova/local/pairing/payload", "X-Kestrova-Local-Token: local-secret-7\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("SECRETPAYLOAD"), std::string::npos);
  get("/kestrova/v2/status");  // the bearer token travels too

  // A line is written once its answer has gone out, so the client can read the log before it.
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = readFile(folder / "Agent" / "logs" / "requests.jsonl");
    // Waits for both paths, since a search for secrets in a log that still lacks either line would
    // prove nothing about that request.
    return log.find("/kestrova/local/pairing/payload") != std::string::npos &&
           log.find("/kestrova/v2/status") != std::string::npos;
  })) << log;
  for (const char* secret : {"local-secret-7", "SECRETPAYLOAD", "bearer-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
}

}  // namespace lan_handlers_through_server_test
}  // namespace kestrova
