/*
 * Exercises pairing from an invitation to stored settings without a network, by giving the client
 * a transport and a clock that the test controls. The transport looks up the request's host in a
 * table and then times out, refuses, returns a fixed HTTP answer or builds a signed pairing
 * answer, and it keeps the attempts for later checks. A test fills the table, pairs, and compares
 * the attempts with the resulting configuration or error. Together the tests settle which outcomes
 * let the client go on to the next address and which end the pairing.
 */
#include "phone/pairing/DirectPairingClient.h"

#include <gtest/gtest.h>

#include <map>

#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/pairing/PairingTestSupport.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_pairing_client_test {

using namespace pairing_test;

// The two time-outs differ so that a recorded request shows which kind of address it was made for.
constexpr double lanTimeout = 2;
constexpr double publicTimeout = 10;
// This lies 100 seconds after the scripted phone clock, so a configuration with this time must
// have taken it from the Mac's answer.
constexpr std::int64_t pairedAt = 1'700'000'100;

struct Attempt {
  DirectLanURLRequest request;
  Bytes body;
  DirectLanServerTrustPolicy trust;
};

// How one address behaves: a transport failure, an HTTP answer, or a signed pairing answer.
struct Behaviour {
  // The default matters: a host that a test never mentions refuses the connection.
  enum class Kind { timesOut, refusesConnection, answers, pairs } kind = Kind::refusesConnection;
  int status = 0;
  std::string body;
  std::string macDisplayName = "Mac Answer";
  // By default the answer is signed with the identity key that the fixed invitation names, so it
  // verifies; a test replaces it to play an impostor.
  P256PrivateKey signingKey = macIdentityKey();
};

// A transport that records every attempt and plays each host's behaviour.
class ScriptedMac {
 public:
  std::map<std::string, Behaviour> hosts;
  std::vector<Attempt> attempts;
  std::int64_t clock = 1'700'000'000;

  // The client keeps a pointer to this object, so the object must outlive it. The clock field is
  // read when the client asks for the time, not when the client is made.
  DirectPairingClient client() {
    return DirectPairingClient(lanTimeout, publicTimeout, [this] { return dates::fromWholeSeconds(clock); },
                               [this](const DirectLanURLRequest& request, const Bytes& body,
                                      const DirectLanServerTrustPolicy& trust) { return answer({request, body, trust}); });
  }

 private:
  DirectLanLoadedResponse answer(const Attempt& attempt) {
    // Recorded before the behaviour is played, so attempts that end in an exception are counted
    // too.
    attempts.push_back(attempt);
    const std::string host = URLComponents::parse(attempt.request.url)->decodedHost();
    // The lookup inserts a default entry for an unknown host, which then refuses the connection.
    const Behaviour& behaviour = hosts[host];
    DirectLanLoadedResponse loaded;
    loaded.response.url = attempt.request.url;
    switch (behaviour.kind) {
      case Behaviour::Kind::timesOut:
        // Transport failures are thrown, while HTTP refusals are returned as a response with a
        // status; the client treats the two differently.
        throw URLError(URLErrorCode::timedOut, "The request timed out.");
      case Behaviour::Kind::refusesConnection:
        throw URLError(URLErrorCode::cannotConnectToHost, "Could not connect to the server.");
      case Behaviour::Kind::answers:
        loaded.response.statusCode = behaviour.status;
        loaded.body = bytesOf(behaviour.body);
        return loaded;
      case Behaviour::Kind::pairs: {
        // The answer is built from the body the client really sent, so a request that cannot be
        // decoded fails here and the signature covers an answer to this very request.
        const auto request = Json::decode<DirectPairRequest>(textOf(attempt.body), JsonFormat{});
        const auto response = DirectPairResponse::makeSigned(request, DeviceID(request.macDeviceID), behaviour.macDisplayName,
                                                             DirectTransportSessionID("session-9"),
                                                             dates::fromWholeSeconds(pairedAt), behaviour.signingKey);
        loaded.response.statusCode = 200;
        loaded.body = bytesOf(Json::encode(response, JsonFormat{}));
        return loaded;
      }
    }
    return loaded;
  }
};

// Swaps only the addresses and keeps the given order, so a test can list them in an order the
// client has to change.
DirectPairingInvitation invitationWith(std::vector<DirectPairingEndpoint> endpoints) {
  auto invitation = fixedInvitation();
  invitation.endpoints = std::move(endpoints);
  return invitation;
}

const DirectPairingEndpoint publicEndpoint{DirectPairingEndpointKind::publicInternet, "https://mac.example.net:443"};
const DirectPairingEndpoint firstLan{DirectPairingEndpointKind::lan, "https://10.0.0.1:8443"};
const DirectPairingEndpoint secondLan{DirectPairingEndpointKind::lan, "https://10.0.0.2:8443"};

DirectPairedMacConfiguration pair(ScriptedMac& mac, const DirectPairingInvitation& invitation) {
  return mac.client().pair(invitation, DeviceID("phone-1"), "Ada's Phone", PlatformKind::iPhone, phonePrivateKey());
}

// Returns the pairing error for closer checks. Other exception types pass through and fail the
// test, and when nothing is thrown the failure is recorded and a filler error lets the caller
// carry on.
template <class Action>
DirectPairingClientError failure(Action&& action) {
  try {
    action();
  } catch (const DirectPairingClientError& error) {
    return error;
  }
  ADD_FAILURE() << "pairing did not fail";
  return DirectPairingClientError::invalidResponse("nothing thrown");
}

TEST(DirectPairingClient, TriesLanAddressesFirstWithTheirTimeOutsUntilOneAnswers) {
  ScriptedMac mac;
  mac.hosts["10.0.0.1"].kind = Behaviour::Kind::timesOut;
  mac.hosts["10.0.0.2"].kind = Behaviour::Kind::pairs;
  // The public address is listed first but must be tried last. The first LAN address times out and
  // the second answers, so there are two attempts and the public one is never contacted.
  const auto configuration = pair(mac, invitationWith({publicEndpoint, firstLan, secondLan}));

  ASSERT_EQ(mac.attempts.size(), 2u);
  const std::string pin = Hex::encode(fixedPin());
  for (const auto& attempt : mac.attempts) {
    EXPECT_EQ(attempt.request.httpMethod, "POST");
    EXPECT_EQ(attempt.request.value("Content-Type"), "application/json");
    // A count of one shows that no header besides the content type is sent, and so no credential.
    EXPECT_EQ(attempt.request.headers.size(), 1u);
    EXPECT_EQ(attempt.request.timeoutInterval, lanTimeout);
    EXPECT_TRUE(attempt.request.ignoresLocalCacheData);
    EXPECT_EQ(attempt.trust.pinnedCertificateSHA256Hex, pin);
    EXPECT_EQ(attempt.body, mac.attempts[0].body);  // one body for every attempt
  }
  EXPECT_EQ(mac.attempts[0].request.url, "https://10.0.0.1:8443/kestrova/v2/pair");
  EXPECT_EQ(mac.attempts[1].request.url, "https://10.0.0.2:8443/kestrova/v2/pair");

  EXPECT_EQ(configuration.pairedEndpoint, "https://10.0.0.2:8443");
  // The configuration keeps the address that failed and the one that was not tried, in the order
  // of trial, for later connections.
  EXPECT_EQ(configuration.endpoints, (std::vector<DirectPairingEndpoint>{firstLan, secondLan, publicEndpoint}));
  EXPECT_EQ(configuration.tlsCertificateSHA256Hex, pin);
  EXPECT_EQ(configuration.macDeviceID, DeviceID("mac-7F3A"));
  // This name comes from the signed answer; the invitation's name is only used when the answer has
  // none.
  EXPECT_EQ(configuration.macDisplayName, "Mac Answer");
  EXPECT_EQ(configuration.sessionID, DirectTransportSessionID("session-9"));
  EXPECT_EQ(configuration.clientDeviceID, DeviceID("phone-1"));
  EXPECT_EQ(configuration.pairedAt, dates::fromWholeSeconds(pairedAt));
  EXPECT_EQ(configuration.macIdentityPublicKey, macIdentityKey().publicKey().rawRepresentation());
  EXPECT_EQ(configuration.macAgreementPublicKey, macAgreementKey().publicKey().rawRepresentation());
}

TEST(DirectPairingClient, TransportFailuresAreGatheredAndAnHTTPAnswerTakesPrecedence) {
  ScriptedMac unreachable;
  unreachable.hosts["10.0.0.1"].kind = Behaviour::Kind::timesOut;
  // The host "mac.example.net" is not scripted, so it refuses by default. It is listed first but
  // its message comes second, since the messages follow the order of trial.
  const auto error = failure([&] { pair(unreachable, invitationWith({publicEndpoint, firstLan})); });
  EXPECT_EQ(error, DirectPairingClientError::unreachable(
                       {"10.0.0.1: The request timed out.", "mac.example.net: Could not connect to the server."}));
  EXPECT_STREQ(error.what(),
               "Could not reach the computer at any address in the pairing code. Make sure the iPhone is on the same network "
               "as the computer. (10.0.0.1: The request timed out.; mac.example.net: Could not connect to the server.)");
  ASSERT_EQ(unreachable.attempts.size(), 2u);
  EXPECT_EQ(unreachable.attempts[1].request.timeoutInterval, publicTimeout);

  ScriptedMac busy;
  // A 503 does not stop the search: the unscripted second address is tried and refuses the
  // connection. The remembered HTTP answer is then reported instead of "unreachable", because it
  // says more.
  busy.hosts["10.0.0.1"] = {Behaviour::Kind::answers, 503, "busy"};
  const auto refused = failure([&] { pair(busy, invitationWith({firstLan, secondLan})); });
  // The body "busy" is not JSON, so the code is made from the status and the message stays empty.
  EXPECT_EQ(refused, DirectPairingClientError::rejected(503, "http_503", ""));
  EXPECT_STREQ(refused.what(), "The computer refused pairing (http_503).");
  EXPECT_EQ(busy.attempts.size(), 2u);  // the second address was still tried
}

TEST(DirectPairingClient, ARefusalOfTheMacEndsPairingAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string text;
  };
  // The code comes from the JSON field "error", or from the status when the body cannot be read,
  // so "gone" with 410 gives "http_410". Known codes have a text of their own that replaces the
  // Mac's message. For "pairing_mac_mismatch" the Mac's message is shown, and if that is empty,
  // the general text with the code.
  const Case cases[] = {
      {401, R"({"error":"pairing_code_invalid","message":"Bad proof."})", "pairing_code_invalid",
       "The computer did not accept this pairing code. Show a new code on the computer and scan again."},
      {429, R"({"error":"pairing_attempts_exceeded","message":"Slow down."})", "pairing_attempts_exceeded",
       "Too many failed attempts. Show a new code on the computer and scan again."},
      {410, "gone", "http_410", "The computer refused pairing (http_410)."},
      {403, R"({"error":"pairing_mac_mismatch","message":"This code belongs to another Mac."})", "pairing_mac_mismatch",
       "This code belongs to another Mac."},
      {403, R"({"error":"pairing_mac_mismatch","message":""})", "pairing_mac_mismatch",
       "The computer refused pairing (pairing_mac_mismatch)."},
      {409, R"({"error":"pairing_code_used","message":"x"})", "pairing_code_used",
       "This pairing code is no longer valid. Show a new code on the computer and scan again."},
      {400, R"({"error":"pairing_code_expired","message":"x"})", "pairing_code_expired",
       "This pairing code is no longer valid. Show a new code on the computer and scan again."},
      {404, R"({"error":"pairing_code_unavailable","message":"x"})", "pairing_code_unavailable",
       "This pairing code is no longer valid. Show a new code on the computer and scan again."},
  };
  for (const auto& c : cases) {
    ScriptedMac mac;
    mac.hosts["10.0.0.1"] = {Behaviour::Kind::answers, c.status, c.body};
    // The second address would pair, so a single attempt below proves that the refusal stopped the
    // client.
    mac.hosts["10.0.0.2"].kind = Behaviour::Kind::pairs;
    const auto error = failure([&] { pair(mac, invitationWith({firstLan, secondLan})); });
    EXPECT_EQ(error.errorCase(), DirectPairingClientError::Case::rejected) << c.status;
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(std::string(error.what()), c.text) << c.status << " " << c.body;
    EXPECT_EQ(mac.attempts.size(), 1u) << c.status;
  }
}

TEST(DirectPairingClient, AnAnswerThatCannotBeReadOrTrustedEndsPairing) {
  ScriptedMac garbled;
  // This is valid JSON with status 200 but the wrong shape; the client must not take it as a
  // reason to try the next address.
  garbled.hosts["10.0.0.1"] = {Behaviour::Kind::answers, 200, R"({"type":"something else"})"};
  garbled.hosts["10.0.0.2"].kind = Behaviour::Kind::pairs;
  const auto undecodable = failure([&] { pair(garbled, invitationWith({firstLan, secondLan})); });
  EXPECT_EQ(undecodable, DirectPairingClientError::invalidResponse("undecodable body"));
  EXPECT_STREQ(undecodable.what(), "The computer sent an unexpected pairing answer: undecodable body");
  EXPECT_EQ(garbled.attempts.size(), 1u);

  ScriptedMac impostor;
  impostor.hosts["10.0.0.1"].kind = Behaviour::Kind::pairs;
  // The answer is well formed, but its key is not the one the invitation names, so only the
  // signature check can catch it.
  impostor.hosts["10.0.0.1"].signingKey = P256PrivateKey::generate();
  impostor.hosts["10.0.0.2"].kind = Behaviour::Kind::pairs;
  const auto unverified = failure([&] { pair(impostor, invitationWith({firstLan, secondLan})); });
  EXPECT_EQ(unverified, DirectPairingClientError::verification(DirectPairingProtocolError::invalidMacSignature()));
  // The second address would have paired with the right key; a failed verification still ends the
  // pairing instead of moving on.
  EXPECT_EQ(impostor.attempts.size(), 1u);

  ScriptedMac unnamed;
  unnamed.hosts["10.0.0.1"].kind = Behaviour::Kind::pairs;
  // An empty name in a valid answer is no error: the configuration takes the name from the
  // invitation.
  unnamed.hosts["10.0.0.1"].macDisplayName = "";
  EXPECT_EQ(pair(unnamed, invitationWith({firstLan})).macDisplayName, fixedInvitation().macDisplayName);
}

TEST(DirectPairingClient, AnExpiredInvitationSendsNothing) {
  ScriptedMac mac;
  // This host would pair if it were asked, so the empty list of attempts below shows that the
  // expiry is checked before anything is sent.
  mac.hosts["192.168.1.20"].kind = Behaviour::Kind::pairs;
  // The moment of expiry itself already counts as expired; one second earlier, at the end of this
  // test, the same text still pairs.
  mac.clock = kExpiresAt;
  const auto expired = DirectPairingInvitationError::expired(dates::fromWholeSeconds(kExpiresAt));
  EXPECT_EQ(failure([&] { pair(mac, fixedInvitation()); }), DirectPairingClientError::invitation(expired));
  const auto text = fixedInvitation().encodedString();
  // The overload that takes text has to report expiry with the same error and the same wording as
  // the one that takes a decoded invitation.
  const auto fromText = failure([&] {
    mac.client().pair(text, DeviceID("phone-1"), "Phone", PlatformKind::iPhone, phonePrivateKey());
  });
  EXPECT_EQ(fromText, DirectPairingClientError::invitation(expired));
  EXPECT_EQ(std::string(fromText.what()), expired.what());
  // Text that cannot be decoded is reported as an invitation error too, so callers handle one
  // error type.
  EXPECT_EQ(failure([&] { mac.client().invitation("kestrova-pairing-v1:xyz"); }).errorCase(),
            DirectPairingClientError::Case::invitation);
  EXPECT_TRUE(mac.attempts.empty());

  mac.clock = kExpiresAt - 1;
  EXPECT_EQ(mac.client().pair(text, DeviceID("phone-1"), "Phone", PlatformKind::iPhone, phonePrivateKey()).pairedEndpoint,
            "https://192.168.1.20:8443");
}

TEST(DirectPairingClient, PairURLAppendsThePairPath) {
  // A closing slash must not be doubled, a base path is kept, a query is dropped, and the brackets
  // around an IPv6 address stay.
  const std::pair<const char*, const char*> cases[] = {
      {"https://10.0.0.1:8443", "https://10.0.0.1:8443/kestrova/v2/pair"},
      {"https://10.0.0.1:8443/", "https://10.0.0.1:8443/kestrova/v2/pair"},
      {"https://mac.example.net/base/", "https://mac.example.net/base/kestrova/v2/pair"},
      {"https://mac.example.net/base?x=1", "https://mac.example.net/base/kestrova/v2/pair"},
      {"https://[fe80::1]:8443", "https://[fe80::1]:8443/kestrova/v2/pair"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(DirectPairingClient::pairURL(base), url) << base;
}

TEST(DirectPairingClient, StoringTheConfigurationWritesTheKeysTheReaderReads) {
  ScriptedMac mac;
  mac.hosts["10.0.0.1"].kind = Behaviour::Kind::pairs;
  const auto configuration = pair(mac, invitationWith({publicEndpoint, firstLan}));

  testing::TemporaryFolder home;
  // Both folders lie under the temporary home, so the test does not touch real settings.
  const auto defaults = UserDefaults::suite("group.com.example.test", {home / "config", home / "data"});
  // A token left from earlier must be gone after the store, or it would remain beside the paired
  // transport's settings.
  defaults->setString("directLanBearerToken", "old bearer");
  configuration.store(*defaults);
  using Keys = DirectLanAppGroupConfigKeys;
  EXPECT_FALSE(defaults->object(Keys::bearerToken));
  EXPECT_EQ(defaults->string(Keys::endpointURL), "https://10.0.0.1:8443");
  EXPECT_EQ(defaults->object(Keys::encryptedTransportEnabled), DefaultsValue::boolean(true));
  EXPECT_EQ(defaults->string(Keys::serverCertificateSHA256Pin), Hex::encode(fixedPin()));
  EXPECT_EQ(defaults->string(Keys::encryptedSessionID), "session-9");
  EXPECT_EQ(defaults->string(Keys::macDeviceID), "mac-7F3A");
  // The Mac has two keys, and the plainly named entry holds the agreement key while the other
  // holds the identity key; mixing them up would break sealing or signature checks.
  EXPECT_EQ(defaults->string(Keys::macPublicKey), Base64::encode(macAgreementKey().publicKey().rawRepresentation()));
  EXPECT_EQ(defaults->string(Keys::macIdentityPublicKey), Base64::encode(macIdentityKey().publicKey().rawRepresentation()));
  EXPECT_EQ(defaults->string(Keys::clientDeviceID), "phone-1");
  // The addresses are stored as one encoded value, so they are compared after decoding, which also
  // checks their order.
  EXPECT_EQ(DirectPairingEndpoint::decodeList(defaults->data(Keys::endpointCandidates)), configuration.endpoints);
  EXPECT_EQ(defaults->string(Keys::pairedMacDisplayName), "Mac Answer");
  // The ten entries are the ones checked by name above, so an eleventh would be something stored
  // unnoticed.
  EXPECT_EQ(defaults->dictionaryRepresentation().size(), 10u);  // no date, key or relay value besides

  const auto endpoint = configuration.endpointConfig("https://10.0.0.1:8443", phonePrivateKey(),
                                                     NetworkTransferPolicy{false, true, 5});
  EXPECT_EQ(endpoint.serverTrustPolicy.pinnedCertificateSHA256Hex, Hex::encode(fixedPin()));
  EXPECT_EQ(endpoint.bearerToken, "");
  EXPECT_FALSE(endpoint.relayTransport);
  EXPECT_EQ(endpoint.networkTransferPolicy, (NetworkTransferPolicy{false, true, 5}));
  ASSERT_TRUE(endpoint.encryptedTransport);
  EXPECT_EQ(endpoint.encryptedTransport->macIdentityPublicKeyRawRepresentation, configuration.macIdentityPublicKey);
  EXPECT_EQ(endpoint.encryptedTransport->sessionID, configuration.sessionID);
  // An empty private key must be refused when the configuration is built, not at the first
  // request.
  EXPECT_THROW(configuration.endpointConfig("https://10.0.0.1:8443", ByteView(), NetworkTransferPolicy::onDemand()),
               DirectLanSnapshotDownloaderError);

  const std::string json = Json::encode(configuration, JsonFormat{});
  // The configuration has to survive encoding and decoding without loss, down to its keys and its
  // date.
  EXPECT_EQ(Json::decode<DirectPairedMacConfiguration>(json, JsonFormat{}), configuration);
  // Reading the list is lenient: an object in place of a list, or no data at all, gives an empty
  // list and no exception.
  EXPECT_TRUE(DirectPairingEndpoint::decodeList(bytesOf("{}")).empty());
  EXPECT_TRUE(DirectPairingEndpoint::decodeList(std::nullopt).empty());
}

}  // namespace direct_pairing_client_test
}  // namespace kestrova
