/*
 * Checks how the route table turns a parsed request into an answer: which handler it reaches,
 * which gates stop it first, and what a thrown error becomes. The fixture builds a table whose
 * handler families are one recording object, so the text a handler returns names the call and its
 * decoded arguments. A test sends a request through the table, then compares the answer with the
 * recorded calls and the captured log lines. Those records build up in the fixture, so tests that
 * loop over cases clear them where they count entries. The last two tests check the JSON helpers
 * and the route error type without a table.
 */
#include "agent/server/LanRouteTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <fstream>
#include <vector>

#include "support/TemporaryFolder.h"
#include "agent/monitors/AgentDiskSpaceMonitor.h"
#include "agent/common/AgentError.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanSealedExchange.h"
#include "core/v3/V3Error.h"

namespace kestrova {
namespace lan_route_table_test {

using testing::TemporaryFolder;

// Records which handler was asked, with what, and answers 200 with that text (or throws).
struct HandlerCalls {
  // Grows with each handler call. A test that compares it with a single expected entry has to
  // clear it between cases.
  std::vector<std::string> calls;
  // Left empty, handlers answer normally. A test sets it to make whichever handler is reached
  // throw, so one hook covers all the routes.
  std::function<void()> raise;
  HTTPResponse answer(std::string call) {
    // Recorded before raise runs, so a call that throws still shows that its handler was reached.
    calls.push_back(call);
    if (raise) raise();
    return HTTPResponse::text(200, "OK", call);
  }
};

// One object implements the five handler families, so makeTable can put the same pointer in each
// slot and a test reads a single list of calls. The text passed to answer is the handler's name
// followed by the arguments the table cut out of the path, already decoded.
class RecordingHandlers final : public LanStatusRouteHandler,
                                public LanSnapshotRouteHandler,
                                public LanPairedRouteHandler,
                                public LanV3RouteHandler,
                                public LanFileRouteHandler {
 public:
  explicit RecordingHandlers(HandlerCalls& calls) : calls_(calls) {}
  // Read through itemIndexAttached while a request is routed, so a test may flip it after the
  // table is built and the same table then routes differently.
  bool attached = false;

  HTTPResponse statusJSON(const HTTPRequest&) override { return calls_.answer("status"); }
  HTTPResponse statusV2JSON(const HTTPRequest&) override { return calls_.answer("status-v2"); }
  HTTPResponse changesV2Response(const HTTPRequest&) override { return calls_.answer("changes"); }
  HTTPResponse refreshSnapshotResponse(const HTTPRequest&) override { return calls_.answer("refresh"); }
  HTTPResponse relayCredentialsResponse(const HTTPRequest&, LanRequestLogRecord*) override {
    return calls_.answer("relay");
  }
  HTTPResponse endpointListResponse(const HTTPRequest&, LanRequestLogRecord*) override {
    return calls_.answer("endpoints");
  }
  bool itemIndexAttached() const override { return attached; }
  HTTPResponse v3Response(HTTPRequest&, LanRequestLogRecord*) override { return calls_.answer("v3"); }
  // Gets the upload identifier but not the item it belongs to. The paths under files and under
  // items/children therefore both end here with the same kind of text.
  HTTPResponse uploadStatusResponse(const std::string& uploadID, HTTPRequest&) override {
    return calls_.answer("upload-status " + uploadID);
  }
  HTTPResponse contentResponse(const std::string& itemID, HTTPRequest&) override {
    return calls_.answer("content " + itemID);
  }
  HTTPResponse receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest&) override {
    return calls_.answer("chunk " + uploadID);
  }
  HTTPResponse replaceContentResponse(const std::string& itemID, HTTPRequest&) override {
    return calls_.answer("replace " + itemID);
  }
  HTTPResponse commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                           HTTPRequest&) override {
    return calls_.answer("commit-replace " + itemID + " " + uploadID);
  }
  HTTPResponse commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                          HTTPRequest&) override {
    return calls_.answer("commit-create " + path.parentID + " " + path.name + " " + uploadID);
  }
  HTTPResponse createItemResponse(const LanCreatePath& path, HTTPRequest&) override {
    // File and folder creation share this method, and the kind the table set from the last path
    // segment tells them apart: ".../children/new/folder" records "create-folder p new".
    return calls_.answer(std::string(path.kind == LanCreatedItemKind::folder ? "create-folder " : "create-file ") +
                         path.parentID + " " + path.name);
  }
  HTTPResponse moveItemResponse(const std::string& itemID, HTTPRequest&) override {
    return calls_.answer("move " + itemID);
  }
  HTTPResponse deleteItemResponse(const std::string& itemID, HTTPRequest&) override {
    return calls_.answer("delete " + itemID);
  }

 private:
  HandlerCalls& calls_;
};

// A connection of which just the peer's origin matters: reads yield nothing, writes are accepted
// and dropped, and no address is known. The local and pairing routes are given one to decide by
// peerIsLoopback.
class PeerOnlyIO final : public LanHTTPConnectionIO {
 public:
  explicit PeerOnlyIO(bool loopback) : loopback_(loopback) {}
  std::optional<Bytes> read(std::size_t) override { return std::nullopt; }
  bool write(ByteView) override { return true; }
  std::optional<std::string> remoteAddress() override { return std::nullopt; }
  bool peerIsLoopback() const override { return loopback_; }

 private:
  bool loopback_;
};

// The body as the connection would send it: the bytes, or the file body read to its announced length.
std::string bodyText(const HTTPResponse& response) {
  // A response carries its content either in memory or as a file body, and without a file body the
  // bytes are already there.
  if (!response.fileBody) return textOf(response.body);
  std::string text;
  // One read may return less than the whole, so pieces are joined until the announced length is
  // reached. For 300000 bytes, four full pieces of 65536 give 262144 and a fifth brings the
  // remaining 37856.
  while (static_cast<std::int64_t>(text.size()) < response.fileBody->length) {
    const Bytes piece = response.fileBody->reader->read(65536);
    // An empty piece means the reader has no more. Without this stop, a file shorter than its
    // announced length would keep the loop running forever.
    if (piece.empty()) break;
    text += textOf(piece);
  }
  return text;
}

// Builds tables and requests that fit together: both sides use the bearer token "t". The table
// keeps a pointer to the fixture's clock and a log callback into the fixture, so it must not
// outlive the fixture. Tests hold it in a local variable, which ends first.
class LanRouteTableTest : public ::testing::Test {
 protected:
  // withHandlers false: every family absent.
  std::unique_ptr<LanRouteTable> makeTable(bool withHandlers, std::optional<std::int64_t> freeBytes = std::nullopt,
                                           bool hasSealingSettings = false) {
    LanRequestAuthorizer::Options authorizerOptions;
    // The same value request() sends as "Bearer t". Change one without the other and the
    // authorized requests here turn into 401s.
    authorizerOptions.token = "t";
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    // Gives the same channel for any request, so the outcome of authorization depends on the
    // request's headers and not on how it arrived.
    authorizerOptions.channel = [](const HTTPRequest&) { return LanRequestChannel{true, false}; };
    authorizerOptions.clock = &clock;
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);

    LanRouteTable::Options options;
    options.authorizer = authorizer;
    options.security = std::make_shared<LanSealedExchange>(LanSealedExchange::Options{.authorizer = authorizer});
    // Without handlers the five pointers stay null, which is how the table sees a service that is
    // absent.
    if (withHandlers) {
      options.status = handlers;
      options.snapshot = handlers;
      options.paired = handlers;
      options.v3 = handlers;
      options.files = handlers;
    }
    // The table looks here for provider-snapshot.json, which the snapshot tests write through the
    // same folder.
    options.snapshotDirectory = folder.path();
    options.hasSealingSettings = hasSealingSettings;
    // The monitor exists just when a test names a free size. Its probe returns that number instead
    // of measuring the disk, and 2000 is the threshold, so 1000 counts as low on any machine.
    if (freeBytes) {
      options.diskSpaceMonitor = std::make_shared<AgentDiskSpaceMonitor>(
          folder.path(), 2000, 60, logLimiter, [freeBytes](const std::filesystem::path&) { return freeBytes; });
    }
    options.clock = &clock;
    // The key and line arrive as views and are copied into strings here, so an entry stays valid
    // after the callback returns.
    options.log = [this](std::string_view key, std::string_view line) { logged.emplace_back(key, line); };
    return std::make_unique<LanRouteTable>(std::move(options));
  }

  // Builds the head as text and parses it, so method, target and query go through the real parser.
  // The method is passed on as written, which lets a test send "get". Extra headers are separated
  // by CRLF with none at the end, because the CRLF before them is added here.
  static HTTPRequest request(const std::string& method, const std::string& target, bool authorized = true,
                             const std::string& extraHeaders = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: mac";
    if (authorized) head += "\r\nAuthorization: Bearer t";
    if (!extraHeaders.empty()) head += "\r\n" + extraHeaders;
    return HTTPRequest::parse(head);
  }

  TemporaryFolder folder;
  FakeClock clock;
  AgentLogLimiter logLimiter{60, [](const std::string&) {}};
  // Must stay declared above handlers, which are constructed with a reference to it. Members are
  // built in declaration order and destroyed in reverse.
  HandlerCalls calls;
  std::shared_ptr<RecordingHandlers> handlers = std::make_shared<RecordingHandlers>(calls);
  std::vector<std::pair<std::string, std::string>> logged;  // key, line
};

// Routes a list of methods and targets with no index attached and no disk monitor, so neither gate
// hides the route itself. Each request carries the token, which makes a 404 mean an unknown route
// and not a refused sender.
TEST_F(LanRouteTableTest, MethodAndPathReachTheirHandlers) {
  auto table = makeTable(true);
  struct Case {
    const char* method;
    const char* target;
    const char* call;  // nullptr: 404 "not found\n"
  };
  // The expected text shows what the table does to a path. A query is left out of the match,
  // "a%20b" reaches the handler as "a b", and "%zz" is no valid escape and matches nothing. Upload
  // identifiers are stricter than item identifiers: "u.1" and "u-2" pass, but a decoded space,
  // fine in an item, gives 404.
  const Case cases[] = {
      {"GET", "/kestrova/v1/status", "status"},
      {"GET", "/kestrova/v2/status?x=1", "status-v2"},
      {"GET", "/kestrova/v2/changes", "changes"},
      {"POST", "/kestrova/v1/snapshot/refresh", "refresh"},
      {"GET", "/kestrova/v1/files/a%20b/content", "content a b"},
      {"GET", "/kestrova/v1/files/a%2Fb/content", nullptr},  // "/" inside an identifier
      {"GET", "/kestrova/v1/files/%zz/content", nullptr},
      {"GET", "/kestrova/v1/files/i/content/uploads/u.1", "upload-status u.1"},
      {"GET", "/kestrova/v1/items/p/children/n/content/uploads/u-2", "upload-status u-2"},
      {"PUT", "/kestrova/v1/files/i/content/uploads/u/chunks", "chunk u"},
      {"PUT", "/kestrova/v1/items/p/children/n/content/uploads/u/chunks", "chunk u"},
      {"PUT", "/kestrova/v1/files/i/content/uploads/u%20x/chunks", nullptr},  // not an upload identifier
      {"PUT", "/kestrova/v1/files/i/content", "replace i"},
      {"POST", "/kestrova/v1/files/i/content/uploads/u/commit", "commit-replace i u"},
      {"POST", "/kestrova/v1/items/p/children/n%C3%A9/content/uploads/u/commit", "commit-create p n\xC3\xA9 u"},
      {"POST", "/kestrova/v1/items/p/children/new/content", "create-file p new"},
      {"POST", "/kestrova/v1/items/p/children/new/folder", "create-folder p new"},
      {"POST", "/kestrova/v1/items/p/children/new/other", nullptr},
      {"PATCH", "/kestrova/v1/items/i", "move i"},
      {"DELETE", "/kestrova/v1/items/i", "delete i"},
      {"DELETE", "/kestrova/v1/items/i/children/x", nullptr},
      {"GET", "/kestrova/v3/list", nullptr},  // no index attached: not V3
      {"GET", "/nowhere", nullptr},
  };
  for (const auto& c : cases) {
    // Leaves this case's call alone in the list. Otherwise the second match would compare two
    // entries with one expected.
    calls.calls.clear();
    auto req = request(c.method, c.target);
    const auto response = table->routeResponse(req, nullptr);
    if (c.call == nullptr) {
      EXPECT_EQ(response.status, 404) << c.method << " " << c.target;
      EXPECT_EQ(bodyText(response), "not found\n") << c.target;
      // A 404 alone could also come after a handler had run. The empty list shows that the table
      // refused by itself.
      EXPECT_TRUE(calls.calls.empty()) << c.target;
    } else {
      EXPECT_EQ(response.status, 200) << c.method << " " << c.target;
      EXPECT_EQ(calls.calls, std::vector<std::string>{c.call}) << c.method << " " << c.target;
    }
  }
}

// Follows one table through its gates, using the answer and the log record to tell which gate
// spoke. The order matters because an early gate hides the later ones: a sender without the token
// must get 401 and not learn that a route is retired or a method unknown.
TEST_F(LanRouteTableTest, GatesComeInTheirOrder) {
  auto table = makeTable(true);
  LanRequestLogRecord record;

  auto unauthorized = request("GET", "/kestrova/v1/status", false);
  auto response = table->routeResponse(unauthorized, &record);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(bodyText(response), "unauthorized\n");
  // The table fills in the record the caller passed. Other calls here pass nullptr, so a record is
  // optional.
  EXPECT_EQ(record.authorization, "unauthorized");

  // Lower-case method: authorized, then refused by method with an empty body.
  auto lowerCase = request("get", "/kestrova/v1/status");
  // Methods are matched by case, so "get" is not GET. The record says "ok" beside a 405, which
  // shows that authorization had already passed when the method was refused.
  response = table->routeResponse(lowerCase, &record);
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.reason, "Method Not Allowed");
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(record.authorization, "ok");

  // The paired routes are handed over whatever the method, before authorization.
  auto relay = request("DELETE", "/kestrova/v2/relay-credentials", false);
  // DELETE without a token still reaches the handler, so these two routes leave both the method
  // and the sender to it.
  EXPECT_EQ(bodyText(table->routeResponse(relay, nullptr)), "relay");
  auto endpoints = request("POST", "/kestrova/v2/endpoints", false);
  EXPECT_EQ(bodyText(table->routeResponse(endpoints, nullptr)), "endpoints");

  // V3 paths without an index: authorization first, then an unknown route.
  auto v3Unauthorized = request("POST", "/kestrova/v3/list", false);
  EXPECT_EQ(table->routeResponse(v3Unauthorized, nullptr).status, 401);

  // With an index attached: V3 goes to its hand-off unauthenticated, retired routes answer 426
  // once authorized.
  handlers->attached = true;
  auto v3 = request("POST", "/kestrova/v3/list", false);
  EXPECT_EQ(bodyText(table->routeResponse(v3, nullptr)), "v3");
  auto retired = request("GET", "/kestrova/v1/snapshot");
  // Without an index this path serves the snapshot file, as the snapshot tests further down
  // expect. With one attached the same request gets 426.
  response = table->routeResponse(retired, nullptr);
  EXPECT_EQ(response.status, 426);
  EXPECT_EQ(response.reason, "Upgrade Required");
  EXPECT_EQ(bodyText(response), "update the Kestrova app");
  auto retiredUnauthorized = request("GET", "/kestrova/v1/snapshot", false);
  EXPECT_EQ(table->routeResponse(retiredUnauthorized, nullptr).status, 401);
  auto createByName = request("POST", "/kestrova/v1/items/p/children/n/content");
  // Creating a file by name is retired along with the snapshot. The same kind of path reaches
  // createItemResponse while no index is attached.
  EXPECT_EQ(table->routeResponse(createByName, nullptr).status, 426);
  EXPECT_TRUE(table->itemIndexAttached());
}

// With 1000 bytes free against a threshold of 2000, writes that add data are held back while a
// delete goes through, since it can free space.
TEST_F(LanRouteTableTest, LowDiskHoldsBackPutAndPostOnly) {
  auto table = makeTable(true, 1000);
  auto unknownPost = request("POST", "/kestrova/v1/nowhere");
  const auto response = table->routeResponse(unknownPost, nullptr);
  // The path matches no route, yet the answer is 507 and not 404, so the disk check comes before
  // the route is looked up.
  EXPECT_EQ(response.status, 507);
  EXPECT_EQ(response.reason, "Insufficient Storage");
  EXPECT_EQ(bodyText(response), "disk space on this computer is low (1000 bytes free, threshold 2000); writes are paused\n");

  auto remove = request("DELETE", "/kestrova/v1/items/i");
  EXPECT_EQ(bodyText(table->routeResponse(remove, nullptr)), "delete i");

  auto unmeasured = makeTable(true, std::nullopt);
  // The same request through a table without a monitor falls through to the 404 that the hold
  // covered before.
  EXPECT_EQ(unmeasured->routeResponse(unknownPost, nullptr).status, 404) << "no monitor, no hold";
}

// Errors the agent throws on purpose keep their message as a plain-text body, with a newline
// added: conflict("x") becomes 409 with "x\n". Types without a status of their own, such as
// V3Error here, answer 500 but still with their text.
TEST_F(LanRouteTableTest, HandlerErrorsBecomeAnswers) {
  auto table = makeTable(true);
  struct Case {
    std::function<void()> raise;
    int status;
    const char* reason;
    const char* body;
  };
  const Case cases[] = {
      {[] { throw LanFileAPIServerRouteError::conflict("x"); }, 409, "Conflict", "x\n"},
      {[] { throw LanFileAPIServerRouteError::unprocessable("bad name"); }, 422, "Unprocessable Content", "bad name\n"},
      {[] { throw LanFileAPIServerRouteError::insufficientStorage("full"); }, 507, "Insufficient Storage", "full\n"},
      {[] { throw AgentError::snapshotScanInProgress(); }, 503, "Service Unavailable",
       "snapshot scan is already in progress\n"},
      // The system's own errors keep the texts it gives them.
      {[] { throw V3Error(V3ErrorCode::conflict); }, 500, "Internal Server Error", "conflict\n"},
      // Stalled origin reads filling the timed pool ask the phone to come back, as the engine does.
      {[] { throw LanFileAPIServerError::originReadsBusy("/a"); }, 503, "Service Unavailable", ""},
      {[] { throw LanFileAPIServerError::originReadTimedOut("/a", 0.2); }, 500, "Internal Server Error",
       "origin read timed out after 0.2s: /a\n"},
  };
  for (const auto& c : cases) {
    // Any handler would throw this. The refresh route is used for all cases because it needs no
    // identifiers in its path.
    calls.raise = c.raise;
    auto req = request("POST", "/kestrova/v1/snapshot/refresh");
    const auto response = table->routeResponse(req, nullptr);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(bodyText(response), c.body);
    EXPECT_EQ(response.contentType, "text/plain");
    // Of the two 503 cases, the one with an empty body must carry Retry-After. A running snapshot
    // scan is also 503, but it has a text and must come without the header, as must the other
    // statuses.
    EXPECT_EQ(response.headerValue("Retry-After"), c.status == 503 && c.body[0] == '\0'
                                                       ? std::optional<std::string>("1")
                                                       : std::nullopt);
  }
}

// What the system did not mean as an answer (an errno's words, a path of this machine, a library's
// failure) never reaches the body, on any route; the log gets it, with the route and no query.
TEST_F(LanRouteTableTest, FailuresOfTheSystemAnswer500WithoutTheirTextWhichGoesToTheLog) {
  auto table = makeTable(true);
  struct Case {
    std::function<void()> raise;
    std::string method;
    std::string target;
    std::string loggedLine;
  };
  // The expected lines contain the libraries' own wording: glibc's text for ELOOP and the form
  // libstdc++ gives filesystem_error, with the path in brackets. Another standard library would
  // need other lines. The PATCH case sends "?token=secret", and its line ends the route at "i1",
  // so a query cannot leak into the log.
  const Case cases[] = {
      {[] { throw std::system_error(ELOOP, std::generic_category(), "open docs/x.txt"); }, "GET",
       "/kestrova/v1/files/f1/content",
       "LAN API request failed: GET /kestrova/v1/files/f1/content: open docs/x.txt: Too many levels of symbolic links"},
      {[] { throw std::filesystem::filesystem_error("rename", "/home/me/Served/a", std::make_error_code(std::errc::io_error)); },
       "PATCH", "/kestrova/v1/items/i1?token=secret",
       "LAN API request failed: PATCH /kestrova/v1/items/i1: filesystem error: rename: Input/output error "
       "[/home/me/Served/a]"},
      {[] { throw std::runtime_error("boom"); }, "POST", "/kestrova/v1/snapshot/refresh",
       "LAN API request failed: POST /kestrova/v1/snapshot/refresh: boom"},
      {[] { throw std::length_error("content of /home/me/Served/big exceeds the in-memory bound"); }, "PUT",
       "/kestrova/v1/files/f1/content",
       "LAN API request failed: PUT /kestrova/v1/files/f1/content: content of /home/me/Served/big exceeds the "
       "in-memory bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loggedLine);
    calls.raise = c.raise;
    // The size check below expects exactly one line per failure, so lines from the case before
    // must be gone.
    logged.clear();
    auto req = request(c.method, c.target);
    const auto response = table->routeResponse(req, nullptr);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.reason, "Internal Server Error");
    // The fixed JSON body, compared whole, shows that no part of the exception's message got in.
    // The errors in the test above answer as text/plain instead.
    EXPECT_EQ(bodyText(response), R"({"error":"internal_error"})");
    EXPECT_EQ(response.contentType, "application/json");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, LanRouteTable::failedLogKey);
    EXPECT_EQ(logged[0].second, c.loggedLine);
  }
}

// With each handler pointer null, the table has to answer by itself. A plain route becomes 404,
// while the paired routes refuse the sender.
TEST_F(LanRouteTableTest, AbsentFamiliesAnswerAsAbsentServices) {
  auto table = makeTable(false);
  auto status = request("GET", "/kestrova/v2/status");
  EXPECT_EQ(table->routeResponse(status, nullptr).status, 404);

  LanRequestLogRecord record;
  auto relay = request("GET", "/kestrova/v2/relay-credentials");
  auto response = table->routeResponse(relay, &record);
  // The request carries the right token and is still refused, so the bearer token does not open
  // the paired routes.
  EXPECT_EQ(response.status, 401) << "no paired-device registry: the paired routes refuse everyone";
  EXPECT_EQ(bodyText(response), "unauthorized\n");
  EXPECT_EQ(record.authorization, "unauthorized");

  PeerOnlyIO remote(false);
  PeerOnlyIO local(true);
  // The peer is checked before the handler is looked for: a remote peer gets this refusal, while a
  // loopback peer gets the 404 of an absent service.
  EXPECT_EQ(bodyText(*table->localControlResponse(request("GET", "/kestrova/local/overview"), remote)),
            "local routes accept loopback peers only\n");
  EXPECT_EQ(table->localControlResponse(request("GET", "/kestrova/local/overview"), local)->status, 404);
  // An empty result means the path is not a local one and the caller should go on routing. It
  // differs from a 404, which is an answer.
  EXPECT_FALSE(table->localControlResponse(request("GET", "/kestrova/v2/status"), local));

  // The method is checked before the missing handler, so GET and lower-case "post" give 405 and a
  // proper POST gives 404. The path must match in full: "/pairs" is left to other routes with an
  // empty result.
  EXPECT_EQ(table->pairingResponse(request("GET", "/kestrova/v2/pair"), remote)->status, 405);
  EXPECT_EQ(table->pairingResponse(request("post", "/kestrova/v2/pair"), remote)->status, 405);
  EXPECT_EQ(table->pairingResponse(request("POST", "/kestrova/v2/pair"), remote)->status, 404);
  EXPECT_FALSE(table->pairingResponse(request("POST", "/kestrova/v2/pairs"), remote));
}

TEST_F(LanRouteTableTest, SealedRequestToAServerThatCannotSealIsUpgradeRequired) {
  const std::string direct =
      "X-Kestrova-Transport: direct-v1\r\nX-Kestrova-Session-ID: s\r\nX-Kestrova-Sender-Device-ID: p\r\n"
      "X-Kestrova-Recipient-Device-ID: m\r\nX-Kestrova-Sequence: 1";
  // Built with hasSealingSettings false, the default of makeTable. The token is right and the path
  // is known, so the direct transport headers alone turn this request away.
  auto table = makeTable(true);
  auto sealed = request("GET", "/kestrova/v2/status", true, direct);
  const auto response = table->routeResponse(sealed, nullptr);
  EXPECT_EQ(response.status, 426);
  EXPECT_EQ(bodyText(response), "encrypted transport required\n");
  // The status handler must not have run, since its answer could not be sealed.
  EXPECT_TRUE(calls.calls.empty());
}

TEST_F(LanRouteTableTest, SnapshotFileIsServedWholeOrFailsWithItsReadError) {
  auto table = makeTable(true);
  auto get = request("GET", "/kestrova/v1/snapshot");
  // The file does not exist yet. That counts as a failed read, 500, and not as an unknown route,
  // 404.
  EXPECT_EQ(table->routeResponse(get, nullptr).status, 500);
  folder.write("provider-snapshot.json", "{\"roots\":[]}");
  // The same request on the same table now succeeds, so the earlier failure was not remembered and
  // the file is looked up for each request.
  const auto response = table->routeResponse(get, nullptr);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_EQ(bodyText(response), "{\"roots\":[]}");
}

TEST_F(LanRouteTableTest, SnapshotFileStreamsFromTheFileItOpened) {
  auto table = makeTable(true);
  const std::string first(300'000, 'a');
  folder.write("provider-snapshot.json", first);
  auto get = request("GET", "/kestrova/v1/snapshot");
  const auto response = table->routeResponse(get, nullptr);
  // The content is not loaded into the response: body stays empty, and a reader with a fixed
  // length stands in for it. The ASSERT keeps the lines below from using an absent file body.
  ASSERT_TRUE(response.fileBody.has_value());
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(response.fileBody->length, static_cast<std::int64_t>(first.size()));
  // A snapshot written meanwhile replaces the path; the answer keeps the file it began with.
  const auto replacement = folder.path() / "replacement.json";
  // The unnamed stream is closed at the end of this statement, so its two bytes are on file before
  // the rename moves it into place.
  std::ofstream(replacement) << "{}";
  // On POSIX a rename replaces the name and leaves the old file alive for whoever has it open. The
  // body is first read after this, so a reader that opened the path late would return "{}".
  std::filesystem::rename(replacement, folder.path() / "provider-snapshot.json");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to 300000
  // characters.
  EXPECT_TRUE(bodyText(response) == first);
}

TEST(LanJSONResponses, GenericErrorBodiesAndJSONAnswers) {
  // Statuses without a word of their own, here 418 and even 200, fall back to "error", and 502
  // shares "internal_error" with 500.
  const std::pair<int, const char*> cases[] = {
      {400, "bad_request"},       {403, "forbidden"},   {404, "not_found"},   {409, "conflict"},
      {413, "payload_too_large"}, {418, "error"},       {422, "unprocessable"}, {429, "too_many_requests"},
      {500, "internal_error"},    {502, "internal_error"}, {503, "unavailable"}, {507, "insufficient_storage"},
      {200, "error"},
  };
  for (const auto& [status, code] : cases) {
    EXPECT_EQ(textOf(genericErrorBody(status)), std::string("{\"error\":\"") + code + "\"}") << status;
  }

  // Keys are added as z, then a, and must come out sorted. The value "a/b" is written with its
  // slash escaped, and second 0 of the epoch becomes an ISO 8601 time in UTC.
  const auto payload = JsonObjectBuilder(lanJSONResponseFormat())
                           .add("z", std::string("a/b"))
                           .add("a", dates::fromWholeSeconds(0))
                           .build();
  const auto response = jsonResponse(201, "Created", payload);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_EQ(textOf(response.body), "{\"a\":\"1970-01-01T00:00:00Z\",\"z\":\"a\\/b\"}");
}

TEST(LanFileAPIServerRouteError, StatusesAndReasons) {
  using Error = LanFileAPIServerRouteError;
  const std::tuple<Error, int, const char*> cases[] = {
      {Error::badRequest("m"), 400, "Bad Request"},
      {Error::notFound("m"), 404, "Not Found"},
      {Error::conflict("m"), 409, "Conflict"},
      {Error::forbidden("m"), 403, "Forbidden"},
      {Error::unprocessable("m"), 422, "Unprocessable Content"},
      {Error::serviceUnavailable("m"), 503, "Service Unavailable"},
      {Error::insufficientStorage("m"), 507, "Insufficient Storage"},
  };
  for (const auto& [error, status, reason] : cases) {
    EXPECT_EQ(error.status(), status);
    EXPECT_EQ(error.reason(), reason);
    // The message is kept as given, without the newline. The newline seen in answers is added when
    // the table turns the error into a body.
    EXPECT_STREQ(error.what(), "m");
  }
}

}  // namespace lan_route_table_test
}  // namespace kestrova
