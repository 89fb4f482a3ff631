/*
 * Checks how a request is let in by a bearer token or by a paired phone's signature. The decision
 * has two stages that share state: preBodyAuthorization judges the head alone and claims its
 * nonce, then authorization judges the whole request and uses the claim up. The fixture ties both
 * to a fake clock, a registry file and a channel that a test may change between calls, so the
 * order of calls within a test matters. The last test stands apart and covers the parsing of the
 * direct transport headers.
 */
#include "agent/server/LanRequestAuthorizer.h"

#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"
#include "PairedPhoneFixture.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "agent/server/LanFileAPIServerError.h"

namespace kestrova {
namespace lan_request_authorizer_test {

using testing::SimulatedPhone;
using testing::TemporaryFolder;

HTTPRequest headOnly(const std::string& head) { return HTTPRequest::parse(head); }

class LanRequestAuthorizerTest : public ::testing::Test {
 protected:
  // withRegistry only hands over the path; the file may be written, replaced or still absent when
  // a decision is made. The authorizer keeps a pointer to the fixture's clock and a lambda over
  // the fixture, so it must not outlive the test.
  std::shared_ptr<LanRequestAuthorizer> makeAuthorizer(std::string token, bool withRegistry,
                                                       std::optional<DirectLanEncryptedResponseConfig> config = {},
                                                       bool allowsBearer = false) {
    LanRequestAuthorizer::Options options;
    options.token = std::move(token);
    options.encryptedResponseConfig = std::move(config);
    if (withRegistry) options.deviceRegistryFile = registryFile;
    options.allowsBearerWithDeviceRegistry = allowsBearer;
    // A guard of its own for each authorizer, so nonces claimed through one do not count against
    // the next.
    options.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    // Reads the member at call time, not a copy taken here: a test may set channel after the
    // authorizer is built.
    options.channel = [this](const HTTPRequest&) { return channel; };
    options.clock = &clock;
    return std::make_shared<LanRequestAuthorizer>(std::move(options));
  }

  TemporaryFolder folder;
  std::filesystem::path registryFile = folder / "paired-devices.json";
  FakeClock clock;
  LanRequestChannel channel{.secureTransport = true, .peerIsLoopback = false};
  SimulatedPhone phone;
};

TEST_F(LanRequestAuthorizerTest, BearerTokenOnlyWhereItCannotBeReadOnTheWay) {
  struct Case {
    const char* token;
    const char* headerLine;  // empty: no Authorization header
    LanRequestChannel channel;
    bool allowed;
  };
  const LanRequestChannel tls{true, false};
  const LanRequestChannel plainLoopback{false, true};
  const LanRequestChannel plainRemote{false, false};
  const Case cases[] = {
      {"secret", "Authorization: Bearer secret", tls, true},
      {"secret", "Authorization: Bearer secret", plainLoopback, true},
      {"secret", "Authorization: Bearer secret", plainRemote, false},  // a LAN peer over plain HTTP
      {"secret", "Authorization: bearer secret", tls, false},          // the scheme is case-sensitive
      {"secret", "Authorization: Bearer secre", tls, false},
      {"secret", "Authorization: Bearer secretX", tls, false},
      {"secret", "", tls, false},
      {"", "Authorization: Bearer ", tls, false},  // an empty token never authenticates
      {"", "", plainLoopback, false},
  };
  for (const auto& c : cases) {
    auto authorizer = makeAuthorizer(c.token, false);
    channel = c.channel;
    std::string head = "GET /kestrova/v1/status HTTP/1.1\r\nHost: mac";
    if (*c.headerLine != '\0') head += std::string("\r\n") + c.headerLine;
    const auto request = headOnly(head);
    const auto expected = c.allowed ? RequestAuthorization::ok : RequestAuthorization::unauthorized;
    EXPECT_EQ(authorizer->authorization(request), expected) << c.headerLine << " token=" << c.token;
    // A bearer token does not depend on the body, so both stages must come to the same answer.
    EXPECT_EQ(authorizer->preBodyAuthorization(request), c.allowed) << c.headerLine << " token=" << c.token;
  }
}

TEST_F(LanRequestAuthorizerTest, WithoutAChannelSeamTheRequestsOwnFactsDecide) {
  LanRequestAuthorizer::Options options;
  options.token = "secret";
  options.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
  // options.channel stays unset here, so arrivedOverTLS and peerIsLoopback on the request itself
  // are what is judged.
  LanRequestAuthorizer authorizer(options);
  auto request = headOnly("GET /kestrova/v1/status HTTP/1.1\r\nAuthorization: Bearer secret");
  EXPECT_FALSE(authorizer.preBodyAuthorization(request)) << "plain HTTP from another host";
  request.peerIsLoopback = true;
  EXPECT_TRUE(authorizer.preBodyAuthorization(request));
  // Loopback is taken back before TLS is set, so each of the two is shown to be enough alone.
  request.peerIsLoopback = false;
  request.arrivedOverTLS = true;
  EXPECT_EQ(authorizer.authorization(request), RequestAuthorization::ok);
}

TEST_F(LanRequestAuthorizerTest, SignedRequestPassesOnceAndIsReplayedAfterwards) {
  phone.writeRegistry(registryFile);
  auto authorizer = makeAuthorizer("", true, phone.registryBase());
  const auto sent = phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 7, clock.now());

  // The head's check claims the nonce: a copy of the head is refused while the first is in flight.
  EXPECT_TRUE(authorizer->preBodyAuthorization(sent.request));
  HTTPRequest copy = sent.request;
  // The copy was made after the head's check and would bring the memo of that check along. Without
  // it the copy counts as a request of its own that has to claim the nonce again.
  copy.headSignatureMemo.reset();
  EXPECT_FALSE(authorizer->preBodyAuthorization(copy));
  // The bool alone cannot tell a replay from a bad signature; this flag does.
  EXPECT_TRUE(copy.headReplayed);
  // The request that claimed it passes once its body is in, and only once.
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::ok);
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::replayed);
  // Once taken, its head alone is refused: a replay never gets as far as its body.
  EXPECT_FALSE(authorizer->preBodyAuthorization(sent.request));

  // The next request (new sequence) passes; one signed too long ago does not.
  EXPECT_EQ(authorizer->authorization(phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 8, clock.now()).request),
            RequestAuthorization::ok);
  // 301 seconds old by the authorizer's clock, with a sequence not used before, so its age is the
  // ground for refusal. The answer is unauthorized, not replayed.
  const auto stale = phone.send("GET", "/kestrova/v2/status", "", 9, clock.now() - std::chrono::seconds(301));
  EXPECT_FALSE(authorizer->preBodyAuthorization(stale.request));
  EXPECT_EQ(authorizer->authorization(stale.request), RequestAuthorization::unauthorized);
}

TEST_F(LanRequestAuthorizerTest, RegistryRefusesUnknownRevokedAndMismatchedDevicesBeforeTheBody) {
  auto authorizer = makeAuthorizer("", true, phone.registryBase());
  // One signed request serves all three registry states below. The refusals must leave its nonce
  // unclaimed, or it could not pass once the phone is registered.
  const auto sent = phone.send("GET", "/kestrova/v2/status", "", 1, clock.now());

  EXPECT_FALSE(authorizer->preBodyAuthorization(sent.request)) << "no registry file yet";
  // The time given as second argument marks the phone as revoked; the later call leaves it out.
  phone.writeRegistry(registryFile, clock.now());
  EXPECT_FALSE(authorizer->preBodyAuthorization(sent.request)) << "revoked";
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::unauthorized);

  phone.writeRegistry(registryFile);
  EXPECT_TRUE(authorizer->preBodyAuthorization(sent.request)) << "the registry is read for every decision";

  // Another device's signature over a request that names this phone as its sender.
  SimulatedPhone other;
  other.deviceID = "phone-2";
  // Both phones are registered, so the forged request cannot fail merely for coming from an
  // unknown device.
  DirectDeviceRegistry(registryFile, {phone.record(), other.record()}).save();
  auto forged = other.send("GET", "/kestrova/v2/status", "", 2, clock.now());
  // The key is in lower case because that is how parsed header names are stored. The named
  // sender's key is the one that counts, and the other phone's signature does not verify under it.
  forged.request.headers["x-kestrova-sender-device-id"] = phone.deviceID;
  EXPECT_FALSE(authorizer->preBodyAuthorization(forged.request));
  EXPECT_EQ(authorizer->authorization(forged.request), RequestAuthorization::unauthorized);
}

TEST_F(LanRequestAuthorizerTest, DeclaredBodyHashIsTrustedOnlyUntilTheBodyArrives) {
  phone.writeRegistry(registryFile);
  auto authorizer = makeAuthorizer("", true, phone.registryBase());

  auto shortHash = phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 1, clock.now());
  // One character short, the declared hash can match no body, and the head is refused before there
  // is a body to compare.
  shortHash.request.headers["x-kestrova-auth-body-sha256"].pop_back();
  EXPECT_FALSE(authorizer->preBodyAuthorization(shortHash.request));

  // Signed over one body, another arrives: the head passes, the full check does not.
  auto swapped = phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 2, clock.now());
  // The hash header still belongs to "{}", so the signed head stays intact and only the comparison
  // with the arrived bytes fails.
  swapped.request.body = bytesOf("something else");
  EXPECT_TRUE(authorizer->preBodyAuthorization(swapped.request));
  EXPECT_EQ(authorizer->authorization(swapped.request), RequestAuthorization::unauthorized);

  // The head passed under a key the registry no longer holds once the body is in: the signature
  // found on the head counts only for the key it was checked with.
  const auto repaired = phone.send("POST", "/kestrova/v1/snapshot/refresh", "{}", 3, clock.now());
  EXPECT_TRUE(authorizer->preBodyAuthorization(repaired.request));
  // Same device ID with a fresh key pair: the registry entry is found, but its key is not the one
  // the head was checked with.
  SimulatedPhone newKeys;
  newKeys.deviceID = phone.deviceID;
  newKeys.writeRegistry(registryFile);
  EXPECT_EQ(authorizer->authorization(repaired.request), RequestAuthorization::unauthorized);
}

TEST_F(LanRequestAuthorizerTest, PairedSignatureNeedsTheDirectTransport) {
  phone.writeRegistry(registryFile);
  auto authorizer = makeAuthorizer("secret", true, phone.registryBase(), true);
  auto sent = phone.send("GET", "/kestrova/v2/status", "", 1, clock.now(), false);
  sent.request.headers.erase("x-kestrova-transport");
  EXPECT_FALSE(authorizer->preBodyAuthorization(sent.request));
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::unauthorized);

  // With bearer allowed beside the registry, a bearer request that also claims a signature is judged
  // by the signature alone.
  auto both = phone.send("GET", "/kestrova/v2/status", "", 2, clock.now(), false, true, "Authorization: Bearer secret");
  // The token is right and would pass alone, as the next request shows. The presence of a
  // signature header rules the bearer path out, and this value does not verify.
  both.request.headers["x-kestrova-auth-signature"] = "AAAA";
  EXPECT_EQ(authorizer->authorization(both.request), RequestAuthorization::unauthorized);
  EXPECT_EQ(authorizer->authorization(headOnly("GET /kestrova/v2/status HTTP/1.1\r\nAuthorization: Bearer secret")),
            RequestAuthorization::ok);
}

TEST_F(LanRequestAuthorizerTest, SingleConfiguredDeviceAndRequiredEncryption) {
  // registryBase(true) requires encryption. One device and its public key are set in the config
  // itself and no registry file is given, so signatures are checked against that key.
  auto config = phone.registryBase(true);
  config.recipientDeviceID = DeviceID(phone.deviceID);
  config.recipientPublicKeyRawRepresentation = phone.clientKey.publicKey().rawRepresentation();
  auto authorizer = makeAuthorizer("secret", false, config);

  // Encryption required: the bearer token alone opens nothing.
  EXPECT_EQ(authorizer->authorization(headOnly("GET /kestrova/v2/status HTTP/1.1\r\nAuthorization: Bearer secret")),
            RequestAuthorization::unauthorized);
  const auto sent = phone.send("GET", "/kestrova/v2/status", "", 1, clock.now(), false);
  EXPECT_TRUE(authorizer->preBodyAuthorization(sent.request));
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::ok);
  EXPECT_EQ(authorizer->authorization(sent.request), RequestAuthorization::replayed);
  // Once taken, its head alone is refused: a replay never gets as far as its body.
  EXPECT_FALSE(authorizer->preBodyAuthorization(sent.request));
}

TEST(DirectTransportRequestHeaders, ParsesInOrderAndRefusesWithTheHeaderName) {
  const std::string base =
      "GET / HTTP/1.1\r\nX-Kestrova-Transport: direct-v1\r\nX-Kestrova-Session-ID: s\r\n"
      "X-Kestrova-Sender-Device-ID: p\r\nX-Kestrova-Recipient-Device-ID: m";
  struct Case {
    std::string head;
    std::optional<std::uint64_t> sequence;
    std::string message;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must be refused, not
  // wrapped round to 0. A missing sequence is reported as an invalid one with nothing after the
  // colon. Direct-v1 with a capital counts as a missing transport. The last head lacks sender,
  // recipient and sequence, and the sender is named because it is looked for first.
  const Case cases[] = {
      {base + "\r\nX-Kestrova-Sequence: 18446744073709551615", 18446744073709551615ULL, ""},
      {base + "\r\nX-Kestrova-Sequence: 18446744073709551616", std::nullopt,
       "Invalid direct transport sequence: 18446744073709551616"},
      {base + "\r\nX-Kestrova-Sequence: +1", std::nullopt, "Invalid direct transport sequence: +1"},
      {base, std::nullopt, "Invalid direct transport sequence: "},
      {"GET / HTTP/1.1\r\nX-Kestrova-Transport: Direct-v1", std::nullopt,
       "Missing direct transport header: X-Kestrova-Transport"},
      {"GET / HTTP/1.1\r\nX-Kestrova-Transport: direct-v1\r\nX-Kestrova-Session-ID: s", std::nullopt,
       "Missing direct transport header: X-Kestrova-Sender-Device-ID"},
  };
  for (const auto& c : cases) {
    const auto request = HTTPRequest::parse(c.head);
    if (c.sequence) {
      EXPECT_EQ(DirectTransportRequestHeaders::parse(request.headers).sequenceNumber, *c.sequence);
      continue;
    }
    try {
      DirectTransportRequestHeaders::parse(request.headers);
      // Reached only when nothing was thrown; without it a head that parses by mistake would pass
      // the test.
      ADD_FAILURE() << c.head;
    } catch (const DirectTransportHeaderError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace lan_request_authorizer_test
}  // namespace kestrova
