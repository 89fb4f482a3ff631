/*
 * Runs the pairing coordinator from invitation to stored device, against a fixture that supplies
 * the keys, a clock moved by hand, a registry path and the captured log lines. An invitation is
 * issued, a phone's request is built from it and handed to the coordinator, and the result is
 * checked in the answer, the invitation's status and the registry file. A first pairing is
 * complete only after the answer's delivered callback has run, so the pair helpers call it, while
 * the tests about lost answers call handlePairRequest directly. Wrong requests are counted both
 * against the sending address and against the current invitation, and many tests tell those two
 * counts apart.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "agent/pairing/AgentPairingCoordinator.h"
#include "agent/pairing/AgentPairingIssueError.h"
#include "agent/pairing/PairingCoordinatorFixture.h"
#include "core/pairing/DirectPairErrorResponse.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "platform/unicode/UnicodeText.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_pairing_coordinator_test {

using State = AgentPairingInviteStatus::State;
using namespace std::chrono_literals;

// The fixture is a base class, so it is built before the coordinator member, whose initializer
// already calls configuration() and options(). Tests that need other settings build a second
// coordinator named subject from the same options.
struct PairingCoordinator : ::testing::Test, testing::PairingCoordinatorFixture {
  AgentPairingCoordinator coordinator{configuration(), options()};

  // As the pair route does: the answer's delivery is confirmed once it has been written.
  AgentPairingHTTPResult pair(const Bytes& body, std::optional<std::string> address = "192.168.1.50",
                              bool overTLS = true) {
    auto result = coordinator.handlePairRequest(body, overTLS, address);
    // The callback is empty when there is nothing to confirm, as when a device is paired again
    // over a complete record, so it must be tested before the call.
    if (result.delivered) result.delivered();
    return result;
  }
  AgentPairingHTTPResult pair(const DirectPairRequest& request, std::optional<std::string> address = "192.168.1.50") {
    return pair(body(request), std::move(address));
  }

  // A request that is right in every way but its code.
  DirectPairRequest wrongCode(const AgentPairingIssuedInvitation& issued) const {
    auto request = requestFor(issued);
    const Bytes code(16, 0x5a);
    // Sixteen bytes is the right length for a code, so the request fails because the code is not
    // the issued one and not because of its form. The proof is then made again with the same wrong
    // code, which keeps the two consistent.
    request.pairingCode = Base64::encodeURL(code);
    reprove(request, code);
    return request;
  }
};

TEST_F(PairingCoordinator, PairsAPhoneFromItsInvitationAndSignsTheAnswer) {
  const auto issued = coordinator.issueInvitation({});
  const auto invitation = DirectPairingInvitation::decode(issued.payload);
  EXPECT_EQ(issued.type, "kestrova-pairing-v2");
  EXPECT_EQ(invitation.expiresAt, issued.expiresAt);
  EXPECT_EQ(issued.expiresAt, clock.now() + 600s);
  EXPECT_EQ(invitation.macIdentityPublicKey, macIdentityKey.publicKey().rawRepresentation());
  EXPECT_EQ(invitation.macAgreementPublicKey, macAgreementKey.publicKey().rawRepresentation());
  EXPECT_EQ(invitation.tlsCertificateSHA256, Bytes(32, 0xaa));
  EXPECT_EQ(issued.endpoints, invitation.endpoints);
  EXPECT_EQ(issued.endpoints.front().url, "https://studio.local:8443");

  // Moving the clock between issue and use keeps the two times apart: the invitation still expires
  // 600 s after issue, while the answer and the record must carry the moment of pairing, 30 s in.
  clock.advance(30s);
  const auto request = requestFor(issued);
  const auto result = pair(request);
  ASSERT_EQ(result.status, 200) << textOf(result.body);
  EXPECT_EQ(result.contentType, "application/json");
  const auto response = Json::decode<DirectPairResponse>(textOf(result.body), JsonFormat{});
  EXPECT_NO_THROW(response.verify(request, invitation.macIdentityPublicKey));
  EXPECT_EQ(response.pairedAt, dates::wholeSecondsSince1970(clock.now()));
  EXPECT_EQ(response.macDisplayName, "Studio Mac");

  const auto record = DirectDeviceRegistry::load(registry).record(DeviceID("phone-1"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->publicKey, phoneKey.publicKey().rawRepresentation());
  EXPECT_EQ(record->agreementPublicKey, request.agreementPublicKeyData());
  EXPECT_EQ(record->transportSessionID, DirectTransportSessionID(response.sessionID));
  EXPECT_EQ(record->macDeviceID, DeviceID("mac-1"));
  EXPECT_EQ(record->pairedAt, clock.now());

  const auto status = coordinator.inviteStatus(issued.inviteID);
  EXPECT_EQ(status, (AgentPairingInviteStatus{issued.inviteID, State::paired, issued.expiresAt, 0, "phone-1", "Phone"}));
  const auto devices = coordinator.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].platform, "iPhone");

  // Once used, the invitation answers "used" and counts nothing.
  const auto again = pair(request);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(testing::pairError(again).first, "pairing_code_used");

  // The code and the proof never reach a log line.
  for (const auto& line : logged) {
    EXPECT_EQ(line.find(request.pairingCode), std::string::npos) << line;
    EXPECT_EQ(line.find(request.proof), std::string::npos) << line;
  }
  // The pairing line is still the last one, so the refused second use wrote no line after it.
  EXPECT_EQ(logged.back(), "paired device phone-1 (iPhone)");
}

// Both rounds come from one address, which makes twelve refusals. Had they been counted, the fifth
// would already have answered 429 and the wrong code at the end could not get its 401.
TEST_F(PairingCoordinator, RefusalsBeforeTheInvitationAreNotCounted) {
  const auto issued = coordinator.issueInvitation({});
  struct Case {
    const char* name;
    Bytes body;
    bool overTLS;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"plain HTTP", body(requestFor(issued)), false, 403, "pairing_requires_tls"},
      {"16385 bytes", Bytes(16385, ' '), true, 413, "pairing_request_malformed"},
      {"16384 bytes go on to parsing", Bytes(16384, ' '), true, 400, "pairing_request_malformed"},
      {"empty", Bytes(), true, 400, "pairing_request_malformed"},
      {"not JSON", bytesOf("pair me"), true, 400, "pairing_request_malformed"},
      {"JSON of another shape", bytesOf(R"({"type":"kestrova-pair-request-v2"})"), true, 400,
       "pairing_request_malformed"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const auto result = pair(c.body, "192.168.1.50", c.overTLS);
      EXPECT_EQ(result.status, c.status) << c.name;
      EXPECT_EQ(testing::pairError(result).first, c.error) << c.name;
    }
  }
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).failedAttempts, 0);
  EXPECT_EQ(pair(wrongCode(issued)).status, 401);  // the first counted failure
}

TEST_F(PairingCoordinator, FiveFailuresShutAnAddressOutForItsWindow) {
  const auto issued = coordinator.issueInvitation({});
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto result = pair(wrongCode(issued));
    EXPECT_EQ(result.status, 401) << attempt;
    EXPECT_EQ(testing::pairError(result),
              std::make_pair(std::string("pairing_code_invalid"), std::string("the pairing code is not valid")));
    // The failures fall at 0, 10, 20 and 30 s, and the fifth comes at 40 s. That is where the 40 s
    // in the later clock step comes from.
    clock.advance(10s);
  }
  // The failure that reaches the limit is itself answered with 429, not with a last 401.
  const auto fifth = pair(wrongCode(issued));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.reason, "Too Many Requests");
  EXPECT_EQ(testing::pairError(fifth).first, "pairing_attempts_exceeded");
  EXPECT_EQ(logged.back(), "pairing attempts from 192.168.1.50 paused after 5 failures");

  // Shut out: the right code does not reach the invitation; plain HTTP is still told about TLS.
  EXPECT_EQ(pair(requestFor(issued)).status, 429);
  EXPECT_EQ(pair(body(requestFor(issued)), "192.168.1.50", false).status, 403);
  // The fifth failure is in this count, but the two requests refused since then are not: neither
  // the shut out address nor plain HTTP adds to the invitation.
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).failedAttempts, 5);
  // Another address counts apart.
  EXPECT_EQ(pair(wrongCode(issued), "192.168.1.51").status, 401);

  // 600 s after the first failure the window is over and a failure starts a new one at 1.
  clock.advance(600s - 40s - 1s);
  EXPECT_EQ(pair(requestFor(issued)).status, 429);
  clock.advance(1s);
  // The first invitation was issued at 0 s and expires at 600 s, the same moment the address
  // window ends. Without a new one the wrong codes below would get 410 and count nothing.
  const auto fresh = coordinator.issueInvitation({});
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(pair(wrongCode(fresh)).status, 401) << attempt;
  EXPECT_EQ(pair(wrongCode(fresh)).status, 429);
}

TEST_F(PairingCoordinator, RequestsWithoutAnAddressCountAsUnknown) {
  const auto issued = coordinator.issueInvitation({});
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(pair(wrongCode(issued), std::nullopt).status, 401);
  // Four requests without an address and one whose address is the text "unknown" share a counter,
  // so this one is the fifth failure.
  EXPECT_EQ(pair(wrongCode(issued), "unknown").status, 429);
  EXPECT_EQ(pair(requestFor(issued), std::nullopt).status, 429);
  // Five failures block the address they came from, not the invitation, which another address can
  // still use.
  EXPECT_EQ(pair(requestFor(issued), "10.0.0.9").status, 200);
}

// Each case starts from a valid request and spoils one thing, so the answer shows which check
// caught it. Cases that alter a field and then call reprove keep the proof in step with the
// change, so that the proof is not what fails; the display name case leaves the old proof in place
// on purpose.
TEST_F(PairingCoordinator, EachCheckOfTheRequestFailsWithItsOwnAnswer) {
  const auto issued = coordinator.issueInvitation({});
  // The issued code is kept here because reprove needs the right one: with a wrong code the later
  // checks would be hidden behind pairing_code_invalid.
  const Bytes code = *requestFor(issued).pairingCodeData();
  const auto otherKey = P256PrivateKey::generate();
  struct Case {
    const char* name;
    std::function<void(DirectPairRequest&)> change;
    const char* error;
    std::string message;
  };
  const Case cases[] = {
      {"code of 15 bytes", [&](DirectPairRequest& r) { r.pairingCode = Base64::encodeURL(Bytes(15, 1)); },
       "pairing_code_invalid", "the pairing code is not valid"},
      {"code not base64url", [&](DirectPairRequest& r) { r.pairingCode = "!!"; }, "pairing_code_invalid",
       "the pairing code is not valid"},
      {"proof over other fields", [&](DirectPairRequest& r) { r.displayName = "Someone Else"; }, "pairing_code_invalid",
       "the pairing proof does not match the code"},
      {"proof not base64", [&](DirectPairRequest& r) { r.proof = "%%%"; }, "pairing_code_invalid",
       "the pairing proof does not match the code"},
      {"another Mac",
       [&](DirectPairRequest& r) {
         r.macDeviceID = "mac-2";
         reprove(r, code);
       },
       "pairing_mac_mismatch", "the pairing request is for a different computer"},
      {"unknown platform",
       [&](DirectPairRequest& r) {
         r.platform = PlatformKind::unknown;
         reprove(r, code);
       },
       "pairing_request_malformed", "Pairing message field platform is invalid."},
      {"another type",
       [&](DirectPairRequest& r) {
         r.type = "kestrova-pair-request-v1";
         reprove(r, code);
       },
       "pairing_request_malformed", "Unsupported pairing message type: kestrova-pair-request-v1"},
      {"signed by another key",
       [&](DirectPairRequest& r) { r.signature = Base64::encode(otherKey.signature(bytesOf(r.canonicalRequest()))); },
       "pairing_signature_invalid", "the pairing request is not signed by the device key"},
  };
  int address = 0;
  for (const auto& c : cases) {
    auto request = requestFor(issued);
    c.change(request);
    const auto result = pair(request, "192.168.2." + std::to_string(++address));
    EXPECT_EQ(result.status, 401) << c.name;
    EXPECT_EQ(result.reason, "Unauthorized") << c.name;
    EXPECT_EQ(testing::pairError(result), std::make_pair(std::string(c.error), c.message)) << c.name;
  }
  const auto status = coordinator.inviteStatus(issued.inviteID);
  // All eight cases count against the invitation, and it stays pending after them: the limit of
  // five belongs to the address and does not close an invitation.
  EXPECT_EQ(status.failedAttempts, std::size(cases));
  EXPECT_EQ(status.state, State::pending);
  EXPECT_FALSE(std::filesystem::exists(registry));
}

TEST_F(PairingCoordinator, OnlyTheNewestInvitationCanBeUsed) {
  const auto first = coordinator.issueInvitation({});
  const auto second = coordinator.issueInvitation({});
  EXPECT_EQ(coordinator.inviteStatus(first.inviteID).state, State::superseded);

  const auto stale = pair(requestFor(first));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(testing::pairError(stale).first, "pairing_code_invalid");
  // The old code is compared with the newest invitation, so the failure is charged to that one and
  // the superseded invitation keeps its 0.
  EXPECT_EQ(coordinator.inviteStatus(second.inviteID).failedAttempts, 1);
  EXPECT_EQ(coordinator.inviteStatus(first.inviteID).failedAttempts, 0);
  EXPECT_EQ(pair(requestFor(second)).status, 200);
  // A new invitation leaves the paired one as it is.
  coordinator.issueInvitation({});
  EXPECT_EQ(coordinator.inviteStatus(second.inviteID).state, State::paired);
}

TEST_F(PairingCoordinator, ExpiryIsReportedAndAnsweredWithoutCounting) {
  const auto issued = coordinator.issueInvitation({});
  clock.advance(599s);
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).state, State::pending);
  // The boundary belongs to expiry: at 599 s the invitation is pending, and at exactly 600 s it
  // has expired.
  clock.advance(1s);
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).state, State::expired);
  // Six tries are one more than the address limit allows. Each still answers 410, which shows that
  // the address is not charged either, and that expiry is decided before the wrong code is looked
  // at.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const auto result = pair(wrongCode(issued));
    EXPECT_EQ(result.status, 410);
    EXPECT_EQ(testing::pairError(result).first, "pairing_code_expired");
  }
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).failedAttempts, 0);
  // Expired stays expired when a newer invitation comes; an unexpired past-due one would be superseded.
  coordinator.issueInvitation({});
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID).state, State::expired);
}

TEST_F(PairingCoordinator, NoInvitationAnswersUnavailable) {
  // A default request parses, so the answer is not a malformed 400, and the absence of an
  // invitation is reported before the empty fields are judged.
  const auto result = pair(bytesOf(Json::encode(DirectPairRequest{}, DirectPairRequest::jsonFormat())));
  EXPECT_EQ(result.status, 410);
  EXPECT_EQ(testing::pairError(result),
            std::make_pair(std::string("pairing_code_unavailable"), std::string("no pairing code is active on this computer")));
}

TEST_F(PairingCoordinator, KeepsTheSixteenNewestInvitations) {
  std::vector<std::string> ids;
  // With room for sixteen, the seventeenth invitation pushes out the first. The second, ids[1], is
  // then the oldest still known, and only the last is pending.
  for (int index = 0; index < 17; ++index) ids.push_back(coordinator.issueInvitation({}).inviteID);
  const auto evicted = coordinator.inviteStatus(ids.front());
  EXPECT_EQ(evicted, (AgentPairingInviteStatus{ids.front(), State::unknown, std::nullopt, 0, std::nullopt, std::nullopt}));
  // An evicted invitation looks like one that never existed. Its empty optional values are left
  // out of the JSON altogether rather than written as null.
  EXPECT_EQ(textOf(bytesOf(Json::encode(evicted, JsonFormat{}))), R"({"failedAttempts":0,"inviteID":")" + ids.front() +
                                                                    R"(","state":"unknown"})");
  EXPECT_EQ(coordinator.inviteStatus(ids[1]).state, State::superseded);
  EXPECT_EQ(coordinator.inviteStatus(ids.back()).state, State::pending);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, UnicodeText::lowercased(id));
  }
}

TEST_F(PairingCoordinator, AnUnreadableRegistryLeavesTheInvitationUsable) {
  const auto issued = coordinator.issueInvitation({});
  std::filesystem::create_directory(registry);  // opens, but cannot be read
  const auto request = requestFor(issued);
  const auto failed = pair(request);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(testing::pairError(failed).first, "pairing_registry_failed");
  // The phone hears that the registry failed, never this computer's paths or the system's words;
  // the log has them.
  EXPECT_EQ(testing::pairError(failed).second, "this computer could not save the device: the device registry could not be read");
  EXPECT_TRUE(logged.back().starts_with("pairing registry write failed: ")) << logged.back();
  EXPECT_NE(logged.back().find(registry.string()), std::string::npos) << logged.back();
  // The failed save gives the invitation back: it is pending again with no failure counted, which
  // is what lets the very same request succeed once the registry path is free.
  EXPECT_EQ(coordinator.inviteStatus(issued.inviteID),
            (AgentPairingInviteStatus{issued.inviteID, State::pending, issued.expiresAt, 0, std::nullopt, std::nullopt}));
  // Listing must throw here. An empty list would make an unreadable registry look like one without
  // devices.
  EXPECT_THROW(coordinator.devices(), DirectDeviceRegistryError);

  std::filesystem::remove(registry);
  EXPECT_EQ(pair(request).status, 200);
}

TEST_F(PairingCoordinator, PairingAgainKeepsTheFirstPairingAndLiftsARevocation) {
  ASSERT_EQ(pair(requestFor(coordinator.issueInvitation({}))).status, 200);
  const Date firstPairing = clock.now();
  clock.advance(60s);
  const auto revoked = coordinator.revoke("phone-1");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->revokedAt, clock.now());

  clock.advance(3600s);
  const auto again = pair(requestFor(coordinator.issueInvitation({}), "phone-1", "Renamed Phone"));
  ASSERT_EQ(again.status, 200);
  // The answer carries the time of this new pairing, while the stored record below keeps the time
  // of the first. The two differ by 3660 s here, so mixing them up would show.
  EXPECT_EQ(Json::decode<DirectPairResponse>(textOf(again.body), JsonFormat{}).pairedAt,
            dates::wholeSecondsSince1970(clock.now()));
  const auto devices = coordinator.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].pairedAt, firstPairing);
  EXPECT_EQ(devices[0].lastSeenAt, clock.now());
  EXPECT_EQ(devices[0].displayName, "Renamed Phone");
  EXPECT_FALSE(devices[0].revokedAt);
}

TEST_F(PairingCoordinator, RevokingTwiceKeepsTheFirstTimeAndRewritesTheFile) {
  ASSERT_EQ(pair(requestFor(coordinator.issueInvitation({}))).status, 200);
  // The inode number tells whether the registry was replaced by a new file, which the content
  // cannot show when a second revocation changes nothing in it.
  const auto inodeOf = [&] {
    struct stat status {};
    ::stat(registry.c_str(), &status);
    return status.st_ino;
  };
  const auto paired = inodeOf();
  const Date firstRevocation = clock.now() + 5s;
  clock.advance(5s);
  // Blanks and line breaks around the ID are trimmed before the lookup, so this finds phone-1. An
  // ID of nothing but blanks throws further down, while a well formed but unknown one just returns
  // an empty result.
  ASSERT_TRUE(coordinator.revoke(" phone-1\n"));
  EXPECT_EQ(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1"))->revokedAt, firstRevocation);
  const auto afterFirst = inodeOf();
  EXPECT_NE(afterFirst, paired);
  clock.advance(5s);
  EXPECT_EQ(coordinator.revoke("phone-1")->revokedAt, firstRevocation);
  // The comparison is with the file just replaced, not with the first one, whose inode number the
  // file system may have given out again by now.
  EXPECT_NE(inodeOf(), afterFirst);
  EXPECT_EQ(logged.back(), "revoked device phone-1");

  EXPECT_FALSE(coordinator.revoke("phone-2"));
  EXPECT_THROW(coordinator.revoke("  "), DirectDeviceRegistryError);
  EXPECT_EQ(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1"))->revokedAt, firstRevocation);
}

// In round n one thread pairs phone-n while the other revokes phone-(n-1). Both load, change and
// store the same file, so if one worked from a copy read before the other had stored its change, a
// pairing or a revocation would be lost.
TEST_F(PairingCoordinator, APairingAndARevocationRacingLeaveBothInTheFile) {
  ASSERT_EQ(pair(requestFor(coordinator.issueInvitation({}), "phone-0")).status, 200);
  constexpr int rounds = 12;
  for (int round = 1; round <= rounds; ++round) {
    // The invitation is issued before the threads start, and both are joined before the next
    // round. So the pairing has a usable code, and the phone to be revoked was completed a round
    // earlier.
    const auto request = requestFor(coordinator.issueInvitation({}), "phone-" + std::to_string(round));
    std::thread pairing([&] { EXPECT_EQ(pair(request).status, 200); });
    std::thread revoking([&] { EXPECT_TRUE(coordinator.revoke("phone-" + std::to_string(round - 1))); });
    pairing.join();
    revoking.join();
  }
  const auto registryNow = DirectDeviceRegistry::load(registry);
  // Twelve rounds and phone-0 make thirteen devices. Phones 0 to 11 are revoked, and phone-12 is
  // not because no round follows it.
  ASSERT_EQ(registryNow.devices().size(), static_cast<std::size_t>(rounds + 1));
  for (int round = 0; round < rounds; ++round) {
    EXPECT_TRUE(registryNow.record("phone-" + std::to_string(round))->revokedAt) << round;
  }
  EXPECT_FALSE(registryNow.record("phone-" + std::to_string(rounds))->revokedAt);
}

TEST_F(PairingCoordinator, AnInvitationNeedsHTTPSAndAnAddress) {
  struct Case {
    const char* name;
    std::function<void(AgentPairingCoordinator::Configuration&)> change;
    // Empty means that the changed settings must still give an invitation.
    std::optional<AgentPairingIssueError> refusal;
  };
  const std::string colons = [] {
    std::string text;
    // Builds 32 pairs joined by colons, 95 characters in all, which must be read as 32 bytes of
    // 0xab just like plain lower case hex.
    for (int index = 0; index < 32; ++index) text += index == 0 ? "AB" : ":AB";
    return text;
  }();
  const Case cases[] = {
      {"upper case with colons", [&](auto& c) { c.tlsCertificateSHA256Hex = colons; }, std::nullopt},
      {"31 bytes", [](auto& c) { c.tlsCertificateSHA256Hex = std::string(62, 'a'); },
       AgentPairingIssueError::httpsUnavailable()},
      {"odd length", [](auto& c) { c.tlsCertificateSHA256Hex = std::string(63, 'a'); },
       AgentPairingIssueError::httpsUnavailable()},
      {"not hex", [](auto& c) { c.tlsCertificateSHA256Hex = std::string(64, 'g'); },
       AgentPairingIssueError::httpsUnavailable()},
      {"no fingerprint", [](auto& c) { c.tlsCertificateSHA256Hex.reset(); }, AgentPairingIssueError::httpsUnavailable()},
      {"no port", [](auto& c) { c.httpsPort.reset(); }, AgentPairingIssueError::httpsUnavailable()},
      {"no address at all",
       [](auto& c) {
         c.localHostName = [] { return std::optional<std::string>(); };
         c.lanIPv4Addresses = [] { return std::vector<std::string>(); };
       },
       AgentPairingIssueError::noEndpoints()},
  };
  for (const auto& c : cases) {
    auto settings = configuration();
    c.change(settings);
    // The settings are changed before the coordinator is built from them, so each case needs its
    // own coordinator.
    AgentPairingCoordinator subject(settings, options());
    if (!c.refusal) {
      EXPECT_EQ(DirectPairingInvitation::decode(subject.issueInvitation({}).payload).tlsCertificateSHA256,
                Bytes(32, 0xab))
          << c.name;
      continue;
    }
    try {
      subject.issueInvitation({});
      ADD_FAILURE() << c.name;
    } catch (const AgentPairingIssueError& error) {
      EXPECT_EQ(error, *c.refusal) << c.name;
    }
  }
  EXPECT_EQ(AgentPairingIssueError::noEndpoints().code(), "pairing_no_endpoints");
}

TEST_F(PairingCoordinator, ARefusedInvitationChangesNothing) {
  auto settings = configuration();
  bool reachable = true;
  settings.localHostName = [] { return std::optional<std::string>(); };
  // The lambda holds a reference to reachable, so clearing the flag later takes effect without
  // building a new coordinator. This works because the addresses are asked for at each issue and
  // not once at construction.
  settings.lanIPv4Addresses = [&] { return reachable ? std::vector<std::string>{"192.168.1.20"} : std::vector<std::string>(); };
  AgentPairingCoordinator subject(settings, options());
  const auto pending = subject.issueInvitation({});
  reachable = false;
  EXPECT_THROW(subject.issueInvitation({}), AgentPairingIssueError);
  // The refusal must come before the older invitation is superseded, or a failed issue would leave
  // the user with no usable code at all.
  EXPECT_EQ(subject.inviteStatus(pending.inviteID).state, State::pending);
  // Extra hosts from the tray are an address too.
  const auto withHost = subject.issueInvitation({"files.example.org"});
  EXPECT_EQ(withHost.endpoints,
            (std::vector<DirectPairingEndpoint>{{DirectPairingEndpointKind::publicInternet, "https://files.example.org:8443"}}));
}

TEST_F(PairingCoordinator, TheNameIsCutInTheInvitationOnly) {
  // The é takes two bytes, so the prefix is 9 bytes and the whole name 69. The cut at 64 bytes
  // leaves the prefix and 55 of the 60 letters x.
  const std::string longName = "Ateliér " + std::string(60, 'x');  // 69 bytes
  AgentPairingCoordinator subject(configuration(longName), options());
  const auto issued = subject.issueInvitation({});
  EXPECT_EQ(DirectPairingInvitation::decode(issued.payload).macDisplayName,
            DirectPairingInvitation::truncatedUTF8(longName, 64));
  const auto result = subject.handlePairRequest(body(requestFor(issued)), true, "192.168.1.50");
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(Json::decode<DirectPairResponse>(textOf(result.body), JsonFormat{}).macDisplayName, longName);
}

TEST_F(PairingCoordinator, LogLinesCannotBeForgedByADeviceID) {
  ASSERT_EQ(pair(requestFor(coordinator.issueInvitation({}), "phone\nfake line")).status, 200);
  // The line feed is written out as the four characters \x0a, which keeps the entry on one line.
  EXPECT_EQ(logged.back(), "paired device phone\\x0afake line (iPhone)");
}

// A phone whose answer never went out must not be left in the registry as paired: the record stays
// pending, is not listed, and lapses with its invitation. Once delivered it is complete, stored in
// the form complete records always had.
TEST_F(PairingCoordinator, AFirstPairingCountsOnlyOnceItsAnswerWentOut) {
  const auto issued = coordinator.issueInvitation({});
  // Calls the handler directly, since the pair helper would confirm the delivery at once and the
  // pending state could not be seen.
  const auto lost = coordinator.handlePairRequest(body(requestFor(issued)), true, "192.168.1.50");
  ASSERT_EQ(lost.status, 200);
  ASSERT_TRUE(lost.delivered);
  // The pending record borrows its deadline from the invitation, so it lapses 600 s after issue
  // and not 600 s after the request.
  EXPECT_EQ(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1"))->pendingUntil, issued.expiresAt);
  EXPECT_TRUE(coordinator.devices().empty());

  // Past the invitation's expiry the next registry write drops it, and a late delivery brings
  // nothing back.
  clock.advance(601s);
  ASSERT_EQ(pair(requestFor(coordinator.issueInvitation({}), "phone-2")).status, 200);
  EXPECT_FALSE(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1")));
  // The callback can still be called after its record is gone. It must complete an existing
  // pending record and not create one, or the lapsed phone would come back as paired.
  lost.delivered();
  EXPECT_FALSE(DirectDeviceRegistry::load(registry).record(DeviceID("phone-1")));

  // Delivered: complete, and the file shows no trace of the pending state.
  const auto devices = coordinator.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceID, "phone-2");
  EXPECT_EQ(testing::readFile(registry).find("pendingUntil"), std::string::npos);

  // Paired again over a complete record, the device keeps it whatever becomes of the answer.
  const auto repaired =
      coordinator.handlePairRequest(body(requestFor(coordinator.issueInvitation({}), "phone-2")), true, "192.168.1.50");
  ASSERT_EQ(repaired.status, 200);
  // There is no callback because the record is already complete. Marking it pending again would
  // let a lost answer cost the phone the pairing it had.
  EXPECT_FALSE(repaired.delivered);
  EXPECT_FALSE(DirectDeviceRegistry::load(registry).record(DeviceID("phone-2"))->pendingUntil);
}

// The agent killed at any moment of a pairing, before the answer went out: the registry still
// loads, and holds no complete record of the phone.
TEST_F(PairingCoordinator, AKillBeforeTheAnswerLeavesNoPairedRecord) {
  const auto issued = coordinator.issueInvitation({});
  // One request serves all seven runs. A child works on its own copy of the coordinator after the
  // fork, so the invitation is used up there and stays pending in the parent.
  const Bytes request = body(requestFor(issued));
  // Delays in microseconds after the child starts; -1: once the handler has returned its answer.
  for (const int delay : {0, 100, 300, 1000, 3000, 10000, -1}) {
    SCOPED_TRACE(delay);
    // Removing the file makes each run a first pairing, and keeps a pending record of the previous
    // run from being taken for this one's.
    std::filesystem::remove(registry);
    int handled[2];
    ASSERT_EQ(::pipe(handled), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(handled[0]);
      const auto result = coordinator.handlePairRequest(request, true, "192.168.1.50");
      const char status = result.status == 200 ? 'y' : 'n';
      if (::write(handled[1], &status, 1) != 1) ::_exit(3);
      // The child must not return from the test body, or a second copy of the test program would
      // go on running. It waits here with its answer undelivered until it is killed.
      for (;;) ::pause();  // the answer is being sent when the kill comes
    }
    ::close(handled[1]);
    char status = 0;
    if (delay < 0) {
      // The read blocks until the child reports that the handler returned. The parent has closed
      // its own write end, so if the child dies first the read returns 0 and the test fails
      // instead of hanging.
      ASSERT_EQ(::read(handled[0], &status, 1), 1);
      EXPECT_EQ(status, 'y');
    } else {
      ::usleep(static_cast<useconds_t>(delay));
    }
    ::kill(child, SIGKILL);
    int waited = 0;
    // Waiting for the child before the registry is read makes sure that it is gone and can write
    // no more.
    ASSERT_EQ(::waitpid(child, &waited, 0), child);
    ::close(handled[0]);

    std::optional<DirectDeviceRecord> record;
    // With a short delay the child may die before it has written anything, so a registry file that
    // does not exist must load without an error too. No record is then a valid outcome.
    ASSERT_NO_THROW(record = DirectDeviceRegistry::load(registry).record(DeviceID("phone-1")));
    if (record) {
      EXPECT_EQ(record->pendingUntil, issued.expiresAt) << "written, but only as pending";
    }
    EXPECT_TRUE(coordinator.devices().empty());
  }
}

}  // namespace agent_pairing_coordinator_test
}  // namespace kestrova
