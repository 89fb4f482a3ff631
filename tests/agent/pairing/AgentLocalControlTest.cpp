/*
 * Tests the agent's local control channel, from its token file up to its routes. Requests are
 * plain values handed to response(), so no socket is opened, and answers are judged by status,
 * content type and body. Token loading, the overview and the loopback rule are static functions
 * and are tested on their own. Two fixtures then cover the routes: one builds channels without a
 * pairing coordinator, the other puts a channel in front of a real coordinator that can be rebuilt
 * with other settings.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/common/AgentError.h"
#include "agent/pairing/AgentLocalControl.h"
#include "agent/pairing/AgentPairingIssueError.h"
#include "agent/pairing/PairingCoordinatorFixture.h"
#include "core/pairing/DirectPairingPayload.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_local_control_test {

using testing::TemporaryFolder;

// Keeps only the nine permission bits, as st_mode also holds the file type and would not compare
// equal to 0600. The zeroed status makes a missing file come back as 0, which fails that
// comparison.
mode_t modeOf(const std::filesystem::path& file) {
  struct stat status{};
  ::stat(file.c_str(), &status);
  return status.st_mode & 0777;
}

TEST(AgentLocalControlToken, KeepsAWrittenTokenAndReplacesOnlyAMissingOrBlankOne) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file
    std::optional<std::string> expected;  // none: a new token
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \n\t\r\n", std::nullopt},
      {"not UTF-8", "tok\xFF" "en\n", std::nullopt},
      {"trailing blanks", "hand-written token  \n\n", "hand-written token"},
      {"leading blanks", "\n  abc", "abc"},
  };
  for (const auto& c : cases) {
    TemporaryFolder folder;
    // In the case without a file the Agent folder does not exist either, so loading has to create
    // it as well.
    const auto file = folder / "Agent" / "local-ui-token";
    // Written with 0644 so that the 0600 expected below shows the mode being tightened for a kept
    // token too.
    if (c.contents) folder.write("Agent/local-ui-token", *c.contents, 0644);
    const std::string token = AgentLocalControl::loadOrCreateToken(file);
    EXPECT_EQ(modeOf(file), 0600u) << c.name;
    if (c.expected) {
      EXPECT_EQ(token, *c.expected) << c.name;
      // The blanks around a hand-written token are still in the file, so trimming applies only to
      // the value returned.
      EXPECT_EQ(WholeFile::read(file), *c.contents) << c.name << ": a kept token is not rewritten";
    } else {
      // 32 bytes are 256 bits; at 6 bits a character, base64url without padding needs 43
      // characters.
      EXPECT_EQ(token.size(), 43u) << c.name;
      EXPECT_EQ(Base64::decodeURL(token).value_or(Bytes()).size(), 32u) << c.name;
      EXPECT_EQ(WholeFile::read(file), token + "\n") << c.name;
      // A second load has to return the token just made, without the newline that ends the file.
      // Otherwise clients that had read the file would be locked out after a restart.
      EXPECT_EQ(AgentLocalControl::loadOrCreateToken(file), token) << c.name;
    }
  }
  TemporaryFolder folder;
  // A plain file stands in the place of the parent folder, so the token cannot be stored. This has
  // to throw, as a token that is in no file could not be read by a client.
  folder.write("blocker", "a file where a folder should be");
  EXPECT_ANY_THROW(AgentLocalControl::loadOrCreateToken(folder / "blocker" / "local-ui-token"));
}

// A deletedAt date turns the item into a tombstone, which the folder counts leave out.
ProviderItemSnapshot item(const RootID& rootID, const char* id, std::optional<ItemID> parent,
                          std::optional<Date> deletedAt = std::nullopt) {
  return ProviderItemSnapshot{ItemID(id), std::move(parent), rootID, id, ItemKind::file, 0, Date{}, std::nullopt,
                              std::nullopt, SyncGeneration(), deletedAt, SyncState::synced};
}

// A snapshot of /srv/photos (three live items, a tombstone and the root's own item) and /srv/empty
// (nothing under it), with root identifiers made as the scan makes them.
ProviderSnapshot servedSnapshot() {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
  const RootID photos = ProviderItemIdentity::rootID("/srv/photos");
  const RootID empty = ProviderItemIdentity::rootID("/srv/empty");
  snapshot.roots = {{photos, ProviderItemIdentity::rootItemID(photos), "photos"},
                    {empty, ProviderItemIdentity::rootItemID(empty), "empty"}};
  const ItemID photosItem = ProviderItemIdentity::rootItemID(photos);
  // Item c lies under a and not directly under the root, so a count of direct children would give
  // 2 where 3 is expected. The root's own item and the tombstone must not be counted.
  snapshot.items = {item(photos, "root", std::nullopt), item(photos, "a", photosItem), item(photos, "b", photosItem),
                    item(photos, "c", ItemID("a")), item(photos, "gone", photosItem, snapshot.generatedAt)};
  return snapshot;
}

TEST(AgentLocalControlOverview, ListsEachFolderOnceWithCountsAndAccess) {
  const auto snapshot = servedSnapshot();
  // The statuses spell their paths in other ways than the list of roots does, with a final slash
  // or "/.", so they match only after both are brought to one form.
  SelectedRootAccessStatus denied{"/srv/photos/", true, false, false, "bookmark_stale"};
  SelectedRootAccessStatus elsewhere{"/srv/other", true, false, false, std::nullopt};
  // The three flags are false here, yet the expected row shows access as active. The two statuses
  // above, whose first flag is true and whose others are false, come out as inactive.
  SelectedRootAccessStatus withoutBookmark{"/srv/loose/.", false, false, false, std::nullopt};
  // This is not an absolute path, and no row is expected for it.
  SelectedRootAccessStatus resolving{"root-resolution", false, false, false, std::nullopt};

  const auto overview = AgentLocalControl::overview(
      &snapshot, {"/srv/photos", "/srv/photos/", "/srv/./photos", "/srv/empty/", "/srv/unscanned"},
      {resolving, denied, elsewhere, withoutBookmark}, 8080, 8443);
  // The three spellings of /srv/photos fold into one row. Listed folders come first, in their
  // order, followed by those known only from a status. A count of 0 means scanned and empty, while
  // no count means that the snapshot does not have the folder.
  const std::vector<AgentLocalRootPayload> expected = {
      {"/srv/photos/", "photos", 3, false, "bookmark_stale"},
      {"/srv/empty/", "empty", 0, true, std::nullopt},
      {"/srv/unscanned/", "unscanned", std::nullopt, true, std::nullopt},
      {"/srv/other/", "other", std::nullopt, false, std::nullopt},
      {"/srv/loose/", "loose", std::nullopt, true, std::nullopt},
  };
  EXPECT_EQ(overview.roots, expected);
  EXPECT_EQ(overview.snapshotGeneratedAt, snapshot.generatedAt);
  EXPECT_EQ(overview.httpPort, 8080);
  EXPECT_EQ(overview.httpsPort, 8443);

  // Without a snapshot there are neither counts nor a date. The path "/" must not gain a second
  // slash, and it serves as its own display name because it has no last part.
  const auto unscanned = AgentLocalControl::overview(nullptr, {"/srv/photos", "/"}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(unscanned.roots, (std::vector<AgentLocalRootPayload>{{"/srv/photos/", "photos", std::nullopt, true, std::nullopt},
                                                                 {"/", "/", std::nullopt, true, std::nullopt}}));
  EXPECT_FALSE(unscanned.snapshotGeneratedAt.has_value());
  const std::string encoded = Json::encode(unscanned, JsonFormat{});
  // Absent values are left out of the JSON and not written as null, so a reader has to take a
  // missing itemCount as not known.
  EXPECT_EQ(encoded.find("null"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("itemCount"), std::string::npos) << encoded;
}

TEST(AgentLocalControlLoopback, AcceptsOnlyLoopbackAddresses) {
  const std::pair<const char*, bool> hosts[] = {
      {"127.0.0.1", true}, {"127.0.0.2", true},        {"::1", true},           {"::ffff:127.0.0.1", true},
      {"[::1]", true},     {"::1%lo", true},           {"[::1%lo]", true},      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},  {"10.0.0.1", false},        {"localhost", false},    {"", false},
      {"128.0.0.1", false}, {"::2", false},
  };
  for (const auto& [host, expected] : hosts) EXPECT_EQ(AgentLocalControl::hostIsLoopback(host), expected) << host;

  // The rule is about IP addresses, so another address family is refused even though a Unix socket
  // is local too.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(AgentLocalControl::isLoopback(unix));
}

// Builds channels that have no pairing coordinator, so the routes that need one have to answer
// pairing_unavailable while the others work as usual.
struct LocalControlRoutes : ::testing::Test {
  FakeClock clock{dates::fromWholeSeconds(1'700'000'000)};
  P256PrivateKey agreementKey = P256PrivateKey::generate();

  // Each argument takes away one part: no agreement key makes the pairing payload unavailable, and
  // no status provider makes the status route disappear. The options point at the fixture's clock,
  // so a channel must not outlive the fixture.
  AgentLocalControl control(std::optional<Bytes> agreement, bool withStatus = true, std::string token = "tok") {
    AgentLocalPairingIdentity identity{DeviceID("mac-1"), "Studio", std::move(agreement), std::nullopt, std::nullopt};
    AgentLocalControl::Options options;
    options.token = std::move(token);
    options.clock = &clock;
    options.overviewProvider = [] { return AgentLocalOverviewPayload{1, {{"/srv/a/", "a", 2, true, std::nullopt}}, {}, 80, {}}; };
    if (withStatus) options.statusProvider = [] { return bytesOf("{\"status\":\"ok\"}"); };
    return AgentLocalControl(std::move(identity), std::move(options));
  }

  // Passing std::nullopt leaves the header out altogether, which is a different request from one
  // with a wrong token.
  static LanLocalControlResponse ask(AgentLocalControl& channel, const std::string& method, const std::string& path,
                                     std::optional<std::string> token = "tok") {
    LanLocalControlRequest request{method, path, {}, {}};
    if (token) request.headers["x-kestrova-local-token"] = *token;
    return channel.response(request);
  }
};

TEST_F(LocalControlRoutes, TokenFirstThenExactRoutes) {
  auto channel = control(agreementKey.rawRepresentation());
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> token;
    int status;
    std::string body;  // text answers only; empty: not compared
  };
  // A request is judged by token, then path, then method, and only then by whether pairing is
  // available. A wrong token on an unknown path therefore gives 401 and not 404, HEAD on an
  // unknown path gives 404 and not 405, and GET on the invite route gives 405 and not 409. The
  // token is compared untrimmed, so "tok " is refused, and a final slash makes the overview
  // another path.
  const Case cases[] = {
      {"GET", "/kestrova/local/overview", std::nullopt, 401, "local token required\n"},
      {"GET", "/kestrova/local/nowhere", "wrong", 401, "local token required\n"},
      {"DELETE", "/kestrova/local/overview", "tok ", 401, "local token required\n"},
      {"GET", "/kestrova/local/overview", "tok", 200, ""},
      {"POST", "/kestrova/local/overview", "tok", 405, "method not allowed\n"},
      {"GET", "/kestrova/local/pairing/invite", "tok", 405, "method not allowed\n"},
      {"HEAD", "/kestrova/local/status", "tok", 405, "method not allowed\n"},
      {"HEAD", "/kestrova/local/pairing/invites/abc", "tok", 405, "method not allowed\n"},
      {"HEAD", "/kestrova/local/nowhere", "tok", 404, "not found\n"},
      {"GET", "/kestrova/local/overview/", "tok", 404, "not found\n"},
      {"get", "/kestrova/local/overview", "tok", 405, "method not allowed\n"},  // methods compare exactly
      {"POST", "/kestrova/local/pairing/invite", "tok", 409, "pairing_unavailable\n"},
      {"GET", "/kestrova/local/devices", "tok", 409, "pairing_unavailable\n"},
      {"POST", "/kestrova/local/devices/revoke", "tok", 409, "pairing_unavailable\n"},
      {"GET", "/kestrova/local/pairing/invites/", "tok", 409, "pairing_unavailable\n"},
      {"GET", "/kestrova/local/status", "tok", 200, "{\"status\":\"ok\"}"},
  };
  for (const auto& c : cases) {
    const auto answer = ask(channel, c.method, c.path, c.token);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(textOf(answer.body), c.body) << c.method << " " << c.path;
    }
    if (answer.status != 200) {
      EXPECT_EQ(answer.contentType, "text/plain") << c.method << " " << c.path;
    }
  }
  const auto overview = ask(channel, "GET", "/kestrova/local/overview");
  EXPECT_EQ(overview.contentType, "application/json");
  // The text is compared exactly: keys are sorted, slashes are escaped, and the date and HTTPS
  // port that the fixture leaves unset do not appear.
  EXPECT_EQ(textOf(overview.body),
            R"({"httpPort":80,"roots":[{"accessActive":true,"displayName":"a","itemCount":2,"path":"\/srv\/a\/"}],"schemaVersion":1})");

  auto empty = control(std::nullopt, false, "");
  EXPECT_EQ(ask(empty, "GET", "/kestrova/local/overview", "").status, 401);
  auto noStatus = control(std::nullopt, false);
  // Without a provider the status route answers just like an unknown path.
  EXPECT_EQ(textOf(ask(noStatus, "GET", "/kestrova/local/status").body), "not found\n");
}

TEST_F(LocalControlRoutes, PairingPayloadCarriesTheAgreementKeyOrSaysWhyNot) {
  auto channel = control(agreementKey.rawRepresentation());
  const auto answer = ask(channel, "POST", "/kestrova/local/pairing/payload");
  ASSERT_EQ(answer.status, 200) << textOf(answer.body);
  // The payload is JSON text inside a JSON string, so it is decoded twice: first the envelope with
  // its type, then the inner text with the payload's own date and key format.
  const auto outer = nlohmann::json::parse(textOf(answer.body));
  EXPECT_EQ(outer.at("type"), "kestrova-pairing-v1");
  const auto payload = Json::decode<DirectPairingPayload>(outer.at("payload").get<std::string>(), DirectPairingPayload::jsonFormat());
  const std::string agreement = Base64::encode(agreementKey.publicKey().rawRepresentation());
  // Both key fields carry the same agreement key, and both device fields below carry the same
  // identifier, so a reader of either one gets the same value.
  EXPECT_EQ(payload.publicKeyBase64, agreement);
  EXPECT_EQ(payload.agreementPublicKeyBase64, agreement);
  EXPECT_EQ(payload.deviceID, DeviceID("mac-1"));
  EXPECT_EQ(payload.macDeviceID, DeviceID("mac-1"));
  EXPECT_EQ(payload.createdAt, clock.now());

  auto keyless = control(std::nullopt);
  // A missing key has a fixed answer of its own, apart from the "pairing payload failed" prefix
  // used when building the payload goes wrong.
  EXPECT_EQ(textOf(ask(keyless, "POST", "/kestrova/local/pairing/payload").body), "mac_pairing_key_unavailable\n");
  auto broken = control(Bytes(32, 0));
  const auto refused = ask(broken, "POST", "/kestrova/local/pairing/payload");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(textOf(refused.body).starts_with("pairing payload failed: ")) << textOf(refused.body);
}

// The pairing routes in front of a real coordinator over a scratch registry.
struct LocalPairingRoutes : ::testing::Test, testing::PairingCoordinatorFixture {
  std::shared_ptr<AgentPairingCoordinator> coordinator;
  std::unique_ptr<AgentLocalControl> channel;

  // Replaces the coordinator and the channel together, so a test can call it again with changed
  // settings and the channel never keeps serving the former coordinator.
  void use(AgentPairingCoordinator::Configuration settings) {
    coordinator = std::make_shared<AgentPairingCoordinator>(std::move(settings), options());
    AgentLocalControl::Options local;
    local.token = "tok";
    local.clock = &clock;
    local.pairing = coordinator;
    // The identity has no agreement key: inviting, listing and revoking work without one.
    channel = std::make_unique<AgentLocalControl>(
        AgentLocalPairingIdentity{DeviceID("mac-1"), "Studio", std::nullopt, std::nullopt, std::nullopt}, local);
  }
  void SetUp() override { use(configuration()); }

  LanLocalControlResponse ask(const std::string& method, const std::string& path, const std::string& body = {}) {
    return channel->response({method, path, {{"x-kestrova-local-token", "tok"}}, bytesOf(body)});
  }
};

// Follows one invitation through its life: issued, pending, used by a phone, and the phone then
// listed and revoked. Each part needs the state left by the one before.
TEST_F(LocalPairingRoutes, IssuesReportsListsAndRevokes) {
  const auto issuedAnswer = ask("POST", "/kestrova/local/pairing/invite", R"({"publicHosts":["files.example.org"]})");
  ASSERT_EQ(issuedAnswer.status, 200) << textOf(issuedAnswer.body);
  EXPECT_EQ(issuedAnswer.contentType, "application/json");
  const auto issued = Json::decode<AgentPairingIssuedInvitation>(textOf(issuedAnswer.body), JsonFormat{});
  // Hosts named in the request come after the endpoints the agent finds itself, and get the HTTPS
  // port, so the last entry is the one to look at.
  EXPECT_EQ(issued.endpoints.back().url, "https://files.example.org:8443");
  EXPECT_NE(textOf(issuedAnswer.body).find(R"("expiresAt":"2023-11-14T22:23:20Z")"), std::string::npos)
      << textOf(issuedAnswer.body);

  const auto pending = ask("GET", "/kestrova/local/pairing/invites/" + issued.inviteID);
  EXPECT_EQ(textOf(pending.body), R"({"expiresAt":"2023-11-14T22:23:20Z","failedAttempts":0,"inviteID":")" +
                                      issued.inviteID + R"(","state":"pending"})");
  // Everything after the prefix is the identifier, a further "/" included.
  const auto nested = Json::decode<AgentPairingInviteStatus>(
      textOf(ask("GET", "/kestrova/local/pairing/invites/" + issued.inviteID + "/x").body), JsonFormat{});
  EXPECT_EQ(nested.inviteID, issued.inviteID + "/x");
  // An identifier that was never issued is answered with the state unknown and the identifier
  // repeated, so a client can decode the answer in the same way as for a real invitation.
  EXPECT_EQ(nested.state, AgentPairingInviteStatus::State::unknown);

  // Pairs through the coordinator directly and not through the channel, to give the device routes
  // below something to list and revoke.
  const auto paired = coordinator->handlePairRequest(body(requestFor(issued)), true, "192.168.1.50");
  ASSERT_EQ(paired.status, 200);
  paired.delivered();  // as the pair route does once the answer is written
  const auto devices = Json::decode<std::vector<AgentPairedDevicePayload>>(
      textOf(ask("GET", "/kestrova/local/devices").body), JsonFormat{});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceID, "phone-1");

  struct Case {
    const char* body;
    int status;
    const char* text;  // text answers only
  };
  // A body without a usable deviceID gives 400 and a device that is not registered gives 404. The
  // row that succeeds stands last because it changes the registry; its blanks show that the
  // identifier is trimmed before the lookup.
  const Case revocations[] = {
      {"", 400, "deviceID required\n"},
      {"not json", 400, "deviceID required\n"},
      {R"({"deviceID":"   "})", 400, "deviceID required\n"},
      {R"({"deviceID":"phone-9"})", 404, "device not found\n"},
      {R"({"deviceID":" phone-1 "})", 200, nullptr},
  };
  for (const auto& c : revocations) {
    const auto answer = ask("POST", "/kestrova/local/devices/revoke", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.text != nullptr) {
      EXPECT_EQ(textOf(answer.body), c.text) << c.body;
    }
  }
  // A revoked device stays in the registry with the date of its revocation and is not removed.
  EXPECT_TRUE(coordinator->devices()[0].revokedAt);
}

TEST_F(LocalPairingRoutes, RefusalsSayWhy) {
  // A body that is not an invitation request only means no extra hosts.
  EXPECT_EQ(ask("POST", "/kestrova/local/pairing/invite", "{not json").status, 200);

  auto withoutHTTPS = configuration();
  // Without an HTTPS port an invitation would have no address to offer, so issuing is refused. The
  // answer names the general code, then the particular one, then its text.
  withoutHTTPS.httpsPort.reset();
  use(withoutHTTPS);
  const auto refused = ask("POST", "/kestrova/local/pairing/invite");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(textOf(refused.body), "pairing_unavailable: pairing_https_unavailable: " +
                                      std::string(AgentPairingIssueError::httpsUnavailable().what()) + "\n");

  // A folder in the place of the registry file makes reading fail for root as well, which taking
  // away permissions would not.
  std::filesystem::create_directory(registry);
  const auto unreadable = ask("GET", "/kestrova/local/devices");
  // This has to be an error and not an empty list, which would look as if no device had been
  // paired.
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_TRUE(textOf(unreadable.body).starts_with("device registry unreadable: ")) << textOf(unreadable.body);
  const auto revokeFailed = ask("POST", "/kestrova/local/devices/revoke", R"({"deviceID":"phone-1"})");
  // For the same reason the answer is not 404: with the registry unreadable, nobody can say
  // whether phone-1 is in it.
  EXPECT_EQ(revokeFailed.status, 500);
  EXPECT_TRUE(textOf(revokeFailed.body).starts_with("revoke failed: ")) << textOf(revokeFailed.body);
}

}  // namespace agent_local_control_test
}  // namespace kestrova
