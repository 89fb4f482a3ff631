// The tray's loopback client against a scripted server: what each call sends, and how every kind
// of answer is reported.

#include <gtest/gtest.h>

#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarTestPrinting.h"
#include "platform/json/Json.h"
#include "support/StubHTTPServer.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace menu_bar_agent_client_test {

using testing::StubHTTPServer;
using Case = MenuBarAgentError::Case;
using Answer = StubHTTPServer::Answer;

// The successful answer for tests that need a readable status; its 42 is the value the fallback
// test looks for.
constexpr const char* statusDocument = R"({"status":"ok","itemCount":42,"generatedAt":"2026-05-01T12:00:00Z"})";

// All clients made in one test share this folder, and each call of `client` rewrites the token
// files in it. A client kept in a variable therefore sees the files of whichever `client` call
// came last, so the tests either use the client at once or make just one.
class MenuBarAgentClientTest : public ::testing::Test {
 protected:
  // A client of `server` whose token files hold `localToken` and `lanToken` (absent when null).
  MenuBarAgentClient client(const StubHTTPServer& server, const char* localToken = "local-secret\n",
                            const char* lanToken = "lan-secret\n") {
    // The two variables point the client at the temporary folder and at the stub's own port. The
    // home folder does not exist, so a path that neither variable moves cannot reach a real
    // installation.
    MenuBarConfiguration configuration =
        MenuBarConfiguration::fromEnvironment({{"KESTROVA_MENU_BAR_SUPPORT_DIR", folder_.path().string()},
                                               {"KESTROVA_MENU_BAR_PORT", std::to_string(server.port())}},
                                              "/nonexistent-home");
    // The local token lives one level down, so its folder must exist first; on later calls it
    // already does, and this changes nothing.
    std::filesystem::create_directories(folder_ / "Agent");
    // An earlier call in the same test may have left tokens here. Without removing both, passing
    // null would leave the old file in place and the missing-token checks would test the wrong
    // thing. Removing a file that is not there is no error.
    std::filesystem::remove(configuration.localTokenFile);
    std::filesystem::remove(configuration.lanTokenFile);
    // The default tokens end in a newline, so the header checks further down also show that it is
    // trimmed before sending.
    if (localToken != nullptr) folder_.write("Agent/local-ui-token", localToken);
    if (lanToken != nullptr) folder_.write("lan-api-token", lanToken);
    return MenuBarAgentClient(configuration, std::make_shared<BlockingHTTPClient>());
  }

  // Runs `call`, drops its result and hands back the client's error as a value, so that it can be
  // compared with an expected one. Any other exception type passes through and fails the test.
  template <class Call>
  static std::optional<MenuBarAgentError> failure(Call call) {
    try {
      call();
    } catch (const MenuBarAgentError& error) {
      return error;
    }
    // None means the call finished, which is how the success row of the status table is written.
    return std::nullopt;
  }

  testing::TemporaryFolder folder_;
};

// Each row gets its own server, which gives the same answer to whatever is asked. A 404 or 405 row
// therefore meets that answer on the local route and again on the LAN route before the error is
// reported.
TEST_F(MenuBarAgentClientTest, StatusMapsToTheErrorCases) {
  struct Row {
    int status;
    std::string body;
    // Compared as a whole, so the number of an `httpStatus` or the text of a `pairingUnavailable`
    // has to match too, not just the case.
    std::optional<MenuBarAgentError> expected;  // none: success
  };
  // For 409 the body decides. "pairing_unavailable\n" is reported with its text less the newline,
  // the same text after a leading blank is a plain `httpStatus(409)`, and a body naming the
  // missing key gives `pairingKeyUnavailable` even when it begins with the general refusal.
  const Row rows[] = {
      {200, statusDocument, std::nullopt},
      {204, "", MenuBarAgentError::of(Case::invalidResponse)},  // success, but no document to read
      {401, "local token required\n", MenuBarAgentError::of(Case::unauthorized)},
      {404, "not found\n", MenuBarAgentError::of(Case::notSupported)},  // on both routes
      {405, "method not allowed\n", MenuBarAgentError::of(Case::notSupported)},
      {503, "busy\n", MenuBarAgentError::of(Case::busy)},
      {400, "", MenuBarAgentError::httpStatus(400)},
      {410, "", MenuBarAgentError::httpStatus(410)},
      {426, "update the Kestrova app\n", MenuBarAgentError::httpStatus(426)},
      {500, "boom\n", MenuBarAgentError::httpStatus(500)},
      {302, "", MenuBarAgentError::httpStatus(302)},
      {409, "pairing_unavailable\n", MenuBarAgentError::pairingUnavailable("pairing_unavailable")},
      {409, " pairing_unavailable\n", MenuBarAgentError::httpStatus(409)},  // must begin with it
      {409, "pairing_unavailable: pairing_no_endpoints: no address\n",
       MenuBarAgentError::pairingUnavailable("pairing_unavailable: pairing_no_endpoints: no address")},
      // The key's absence wins over the general refusal, wherever it is mentioned.
      {409, "pairing_unavailable: mac_pairing_key_unavailable\n", MenuBarAgentError::of(Case::pairingKeyUnavailable)},
      {409, "mac_pairing_key_unavailable", MenuBarAgentError::of(Case::pairingKeyUnavailable)},
      {409, "conflict\n", MenuBarAgentError::httpStatus(409)},
  };
  for (const auto& row : rows) {
    StubHTTPServer server([&](const auto&) { return Answer{row.status, row.body}; });
    const auto error = failure([&] { client(server).status(); });
    // The message prints the row's status and body because several rows share status 409 and the
    // number alone would not tell them apart.
    EXPECT_EQ(error, row.expected) << row.status << " " << row.body << " gave " << (error ? error->what() : "success");
  }
}

// Revoking and refreshing read nothing from the answer, so an empty 204 is a success here although
// `status()` reports the same answer as invalid.
TEST_F(MenuBarAgentClientTest, CallsWithoutAnAnswerTakeAnySuccessStatus) {
  // 299 stands for the upper end of the success range; the codes need not be ones the agent is
  // known to send.
  for (const int status : {200, 204, 299}) {
    StubHTTPServer server([&](const auto&) { return Answer{status, ""}; });
    EXPECT_NO_THROW(client(server).revoke("d1")) << status;
    EXPECT_NO_THROW(client(server).refreshSnapshot()) << status;
  }
  StubHTTPServer unknownDevice([](const auto&) { return Answer{404, "device not found\n"}; });
  // The status alone decides: a 404 is `notSupported` here even though the body speaks of a
  // device.
  EXPECT_EQ(failure([&] { client(unknownDevice).revoke("d9"); }), MenuBarAgentError::of(Case::notSupported));
}

// Follows `status()` through its two routes, the token each one needs and the errors given when a
// token is absent. The request counts matter as much as the results, since they show which route
// was tried.
TEST_F(MenuBarAgentClientTest, StatusFallsBackToTheLANRouteOnlyWhenTheLocalOneIsNotThere) {
  for (const int localStatus : {404, 405}) {
    // The local route is refused and anything else succeeds, so a count of 42 can come from the
    // second request alone.
    StubHTTPServer server([&](const StubHTTPServer::Request& request) {
      if (request.target == "/kestrova/local/status") return Answer{localStatus, "not found\n"};
      return Answer{200, statusDocument};
    });
    EXPECT_EQ(client(server).status().itemCount, 42);
    const auto requests = server.requests();
    // Stops the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    // Each secret goes to its own route under its own header, and neither request carries the
    // other's.
    EXPECT_EQ(requests[0].headers.at("x-kestrova-local-token"), "local-secret");
    EXPECT_FALSE(requests[0].hasHeader("authorization"));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/kestrova/v2/status");
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer lan-secret");
    EXPECT_FALSE(requests[1].hasHeader("x-kestrova-local-token"));
  }

  // 401 is the token's fault, not a missing route: no second request.
  StubHTTPServer refusing([](const auto&) { return Answer{401, "local token required\n"}; });
  EXPECT_EQ(failure([&] { client(refusing).status(); }), MenuBarAgentError::of(Case::unauthorized));
  EXPECT_EQ(refusing.requests().size(), 1u);

  // Without a local token the LAN route answers; without either token that is the failure.
  StubHTTPServer lanOnly([](const auto&) { return Answer{200, statusDocument}; });
  // With no local token the local route is skipped rather than tried and refused: this call
  // accounts for the single request counted at the end.
  EXPECT_EQ(client(lanOnly, nullptr).status().status, "ok");
  // The LAN token file exists but holds just blanks, which counts as a token gone missing and not
  // as a setup that never happened.
  EXPECT_EQ(failure([&] { client(lanOnly, nullptr, " \n\t").status(); }), MenuBarAgentError::of(Case::tokenMissing));
  // The overview has no LAN route to fall back to, so a LAN token does not help, and the call
  // fails before anything is sent.
  EXPECT_EQ(failure([&] { client(lanOnly, nullptr).overview(); }), MenuBarAgentError::of(Case::notSupported));
  // Neither file at all: nothing was ever set up, which is not a token gone missing.
  EXPECT_EQ(failure([&] { client(lanOnly, nullptr, nullptr).status(); }), MenuBarAgentError::of(Case::notSetUp));
  // Every route says so, so that asking for a pairing code first tells the user to set up first.
  EXPECT_EQ(failure([&] { client(lanOnly, nullptr, nullptr).pairingInvite({}); }), MenuBarAgentError::of(Case::notSetUp));
  EXPECT_EQ(failure([&] { client(lanOnly, nullptr, nullptr).pairingPayload(); }), MenuBarAgentError::of(Case::notSetUp));
  EXPECT_EQ(lanOnly.requests().size(), 1u);  // the calls without a token never went out
}

// Blanks, tabs and line ends are cut from both ends while those inside stay, so "a b\n" gives "a
// b". Contents that are empty after the cut, or are not UTF-8, give no token instead of an empty
// or damaged one.
TEST_F(MenuBarAgentClientTest, TokensAreReadTrimmedAndOnlyWhenTheyHoldText) {
  testing::TemporaryFolder files;
  struct Row {
    std::string contents;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"abc\n", "abc"},
      {"\r\n abc \t\r\n", "abc"},
      {"a b\n", "a b"},
      {"   \n\t", std::nullopt},
      {"", std::nullopt},
      {"ab\xff\n", std::nullopt},  // not UTF-8
  };
  for (const auto& row : rows) {
    // Each row overwrites the same file, whose path `write` returns.
    EXPECT_EQ(MenuBarAgentClient::readToken(files.write("token", row.contents)), row.expected) << row.contents;
  }
  // A file that cannot be read is the same as no token; `readToken` does not throw for it.
  EXPECT_EQ(MenuBarAgentClient::readToken(files / "missing"), std::nullopt);
  EXPECT_EQ(MenuBarAgentClient::readToken(files.path()), std::nullopt);  // a folder cannot be read as one
}

TEST_F(MenuBarAgentClientTest, InviteBodiesListTheHostsInOrderOrNothing) {
  const std::string invitation =
      R"({"inviteID":"inv-1","type":"kestrova-pairing-v2","payload":"kestrova-pairing-v2:AAAA",)"
      R"("expiresAt":"2026-05-01T12:05:00Z","endpoints":[]})";
  StubHTTPServer server([&](const auto&) { return Answer{200, invitation}; });
  // No hosts must give the body "{}", checked below, and not an empty `publicHosts` list.
  const auto issued = client(server).pairingInvite({});
  EXPECT_EQ(issued.inviteID, "inv-1");
  EXPECT_EQ(issued.payload, "kestrova-pairing-v2:AAAA");
  client(server).pairingInvite({"home.example.net", "203.0.113.7"});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/kestrova/local/pairing/invite");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(requests[0].body, "{}");
  // The hosts appear in the order they were passed, names and addresses alike.
  EXPECT_EQ(requests[1].body, R"({"publicHosts":["home.example.net","203.0.113.7"]})");
}

// Every answer here has status 200, so the document alone makes the call fail. An empty payload is
// treated like a missing one, since there would be no code to show.
TEST_F(MenuBarAgentClientTest, AnswersWithoutTheirTextAreInvalid) {
  const char* const bodies[] = {
      R"({"inviteID":"inv-1","type":"t","payload":"","expiresAt":"2026-05-01T12:05:00Z","endpoints":[]})",
      R"({"inviteID":"inv-1","type":"t","expiresAt":"2026-05-01T12:05:00Z","endpoints":[]})",
      "not json",
  };
  for (const char* body : bodies) {
    StubHTTPServer server([&](const auto&) { return Answer{200, body}; });
    EXPECT_EQ(failure([&] { client(server).pairingInvite({}); }), MenuBarAgentError::of(Case::invalidResponse)) << body;
  }
  StubHTTPServer emptyPayload([](const auto&) { return Answer{200, R"({"type":"kestrova-pairing-v1","payload":""})"}; });
  EXPECT_EQ(failure([&] { client(emptyPayload).pairingPayload(); }), MenuBarAgentError::of(Case::invalidResponse));
  // The payload is itself JSON text inside a JSON string. Decoding removes one layer of escapes,
  // so {\"v\":1} comes back as {"v":1}, still as text. The unfamiliar `type` does not matter.
  StubHTTPServer payload([](const auto&) { return Answer{200, R"({"payload":"{\"v\":1}","type":"other"})"}; });
  EXPECT_EQ(client(payload).pairingPayload(), R"({"v":1})");
  const auto request = payload.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // A POST without a body still states its length as zero.
  EXPECT_EQ(request.headers.at("content-length"), "0");
  EXPECT_FALSE(request.hasHeader("content-type"));  // no body, so no content type
}

// One client makes six calls against a server that answers by path. The requests are then checked
// by position, so adding or moving a call above shifts the indexes below.
TEST_F(MenuBarAgentClientTest, RequestsGoWhereTheCallSays) {
  StubHTTPServer server([](const StubHTTPServer::Request& request) {
    // Matched by prefix because the invite's ID is the last part of the path and differs between
    // the two calls.
    if (request.target.starts_with("/kestrova/local/pairing/invites/")) {
      return Answer{200, R"({"inviteID":"x","state":"paired","failedAttempts":1,"deviceID":"d1"})"};
    }
    if (request.target == "/kestrova/local/devices") {
      return Answer{200, R"([{"deviceID":"d1","displayName":"","platform":"iPad",)"
                         R"("pairedAt":"2026-05-01T12:00:00Z","lastSeenAt":"2026-05-01T13:00:00Z"}])"};
    }
    if (request.target == "/kestrova/local/overview") return Answer{200, R"({"schemaVersion":1,"roots":[]})"};
    // Revoking and refreshing end up here; a body that is not JSON shows that they do not try to
    // decode it.
    return Answer{200, "ignored, not JSON"};
  });
  const auto agent = client(server);
  EXPECT_EQ(agent.pairingInviteStatus("a/b c-ü").state, AgentPairingInviteStatus::State::paired);
  EXPECT_EQ(agent.pairingInviteStatus("Abc-123").deviceID, "d1");
  EXPECT_EQ(agent.devices().at(0).platform, "iPad");
  EXPECT_EQ(agent.overview().schemaVersion, 1);
  agent.revoke("d1");
  agent.refreshSnapshot();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // The slash in the ID is escaped as %2F so that it cannot split the path, the blank becomes %20,
  // and ü becomes its two UTF-8 bytes, %C3%BC. The hyphen stays as it is.
  EXPECT_EQ(requests[0].target, "/kestrova/local/pairing/invites/a%2Fb%20c-%C3%BC");
  EXPECT_EQ(requests[1].target, "/kestrova/local/pairing/invites/Abc-123");
  // Index 3 is the overview; index 2, the device list, is checked through its decoded answer
  // alone.
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[4].target, "/kestrova/local/devices/revoke");
  EXPECT_EQ(requests[4].body, R"({"deviceID":"d1"})");
  EXPECT_EQ(requests[5].method, "POST");
  // Refreshing goes to a LAN route with the LAN token, unlike the other five calls, which use
  // local routes.
  EXPECT_EQ(requests[5].target, "/kestrova/v1/snapshot/refresh");
  EXPECT_EQ(requests[5].headers.at("authorization"), "Bearer lan-secret");
  EXPECT_EQ(requests[5].headers.at("content-length"), "0");
}

TEST_F(MenuBarAgentClientTest, NoListenerIsUnreachable) {
  std::uint16_t port = 0;
  {
    // This server exists to obtain a port that was free a moment ago. It is gone at the end of the
    // block, before the client connects.
    StubHTTPServer closed([](const auto&) { return Answer{}; });
    port = closed.port();
  }
  // Built by hand because `client` needs a server that is still there to ask for its port.
  MenuBarConfiguration configuration = MenuBarConfiguration::fromEnvironment(
      {{"KESTROVA_MENU_BAR_SUPPORT_DIR", folder_.path().string()}, {"KESTROVA_MENU_BAR_PORT", std::to_string(port)}},
      "/nonexistent-home");
  // A token is needed to get as far as connecting; with neither file the call would report
  // `notSetUp` instead.
  folder_.write("lan-api-token", "t");
  const MenuBarAgentClient agent(configuration, std::make_shared<BlockingHTTPClient>());
  EXPECT_EQ(failure([&] { agent.status(); }), MenuBarAgentError::of(Case::unreachable));
}

TEST(MenuBarAgentError, PlainFormsNameTheCaseAndItsPayload) {
  EXPECT_STREQ(MenuBarAgentError::httpStatus(409).what(), "httpStatus(409)");
  EXPECT_STREQ(MenuBarAgentError::of(Case::unreachable).what(), "unreachable");
  // Quotes inside the text are escaped, so the end of the payload stays recognizable in a message.
  EXPECT_STREQ(MenuBarAgentError::pairingUnavailable("pairing_unavailable: x \"y\"").what(),
               R"(pairingUnavailable("pairing_unavailable: x \"y\""))");
  // Equality covers the payload as well as the case; the status table above relies on this to tell
  // 409 from 410.
  EXPECT_NE(MenuBarAgentError::httpStatus(409), MenuBarAgentError::httpStatus(410));
  EXPECT_NE(MenuBarAgentError::pairingUnavailable("a"), MenuBarAgentError::pairingUnavailable("b"));
}

// An optional key may be absent or null, and unknown keys are skipped, but a key with a value of
// the wrong type fails the whole document, even inside a nested object.
TEST(MenuBarAgentStatus, OnlyStatusIsRequiredAndTypesAreChecked) {
  const auto decode = [](const std::string& text) {
    return Json::decode<MenuBarAgentStatus>(text, MenuBarAgentStatus::jsonFormat());
  };
  // The expected value names just the status and leaves the other fields at their defaults.
  EXPECT_EQ(decode(R"({"status":"ok"})"), MenuBarAgentStatus{"ok"});
  EXPECT_EQ(decode(R"({"status":"ok","itemCount":null,"disk":null,"unknownKey":[1]})"), MenuBarAgentStatus{"ok"});
  EXPECT_THROW(decode(R"({"itemCount":3})"), JsonError);
  EXPECT_THROW(decode(R"({"status":"ok","itemCount":"3"})"), JsonError);
  EXPECT_THROW(decode(R"({"status":"ok","transport":{"httpsRunning":"yes"}})"), JsonError);
  EXPECT_THROW(decode(R"({"status":"ok","rootAccess":[{"error":"gone"}]})"), JsonError);  // path is required

  const auto full = decode(
      R"({"status":"ok","itemCount":7,"generatedAt":"2026-05-01T12:00:00Z","selectedRootCount":2,)"
      R"("rootAccess":[{"path":"/srv/a","securityScopedAccessActive":true,"error":null}],)"
      R"("transport":{"httpsPort":18784,"httpsRunning":true},"diskLow":false,)"
      R"("disk":{"freeBytes":9000000000,"thresholdBytes":1000,"low":false},"powerState":"awake",)"
      R"("uptimeSinceWake":12,"agent":{"version":"0.1.0","gitCommit":"abc"},)"
      R"("relay":{"configured":true,"connected":false,"lastError":"relay bridge not started"}})");
  EXPECT_EQ(full.itemCount, 7);
  EXPECT_EQ(full.generatedAt, dates::parseISO8601("2026-05-01T12:00:00Z"));
  ASSERT_TRUE(full.rootAccess.has_value());
  // The second field has no key in the document and the error is null; both read as none. The
  // extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(full.rootAccess->at(0), (MenuBarAgentStatus::RootAccess{"/srv/a", std::nullopt, true, std::nullopt}));
  EXPECT_EQ(full.transport, (MenuBarAgentStatus::Transport{18784, true}));
  // Too large for 32 bits, so a narrower field would show up here.
  EXPECT_EQ(full.disk->freeBytes, 9000000000);
  EXPECT_EQ(full.uptimeSinceWake, 12.0);
  EXPECT_EQ(full.agent->gitCommit, "abc");
  EXPECT_EQ(full.agent->build, std::nullopt);
  EXPECT_EQ(full.lastRequestAt, std::nullopt);
  // The document's `lastError` makes no difference to the decoded value.
  EXPECT_EQ(full.relay, (MenuBarAgentStatus::Relay{true, false}));
  EXPECT_THROW(decode(R"({"status":"ok","relay":{"configured":"no"}})"), JsonError);
}

TEST_F(MenuBarAgentClientTest, StatusDocumentsThatDoNotDecodeAreInvalidOnEitherRoute) {
  // In turn: the required status is missing, an optional field has the wrong type, and the
  // required status is null.
  for (const char* body : {R"({"itemCount":1})", R"({"status":"ok","itemCount":"1"})", R"({"status":null})"}) {
    StubHTTPServer local([&](const auto&) { return Answer{200, body}; });
    EXPECT_EQ(failure([&] { client(local).status(); }), MenuBarAgentError::of(Case::invalidResponse)) << body;
    // The 404 sends the client on to the LAN route, so this time the bad document arrives there.
    StubHTTPServer lan([&](const StubHTTPServer::Request& request) {
      return request.target == "/kestrova/local/status" ? Answer{404, "not found\n"} : Answer{200, body};
    });
    EXPECT_EQ(failure([&] { client(lan).status(); }), MenuBarAgentError::of(Case::invalidResponse)) << body;
  }
}

}  // namespace menu_bar_agent_client_test
}  // namespace kestrova
