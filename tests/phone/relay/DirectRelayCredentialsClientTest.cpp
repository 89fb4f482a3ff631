/*
 * Checks the fetch of relay credentials against a Mac played inside the test, with real keys,
 * signatures and sealing. The client signs a request, the loader hands it straight to that Mac,
 * which verifies it and returns a sealed and signed answer, and the client opens and validates the
 * document. The exchange runs on the direct route and through a relay, where the URL and headers
 * differ but the signed target stays the same. Changing the status, the document or the expected
 * key produces the failures.
 */
#include "phone/relay/DirectRelayCredentialsClient.h"

#include <gtest/gtest.h>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/relay/DirectRelayCredentialsError.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace direct_relay_credentials_client_test {

// Both sides use this time for signing and checking, so no signature ages during a run. The
// credentials below expire 604,800 seconds later, which is seven days.
constexpr std::int64_t now = 1'800'000'000;
const std::string credentialsJSON = R"({"relayBaseURL":"https://relay.example","tunnelID":"tunnel-1",)"
                                    R"("targetDeviceID":"mac-1","protocolVersion":2,"relayToken":"tok","expiresAt":1800604800})";

// The Mac's side of one exchange, as the agent answers a paired phone: it checks the request's
// signature, then seals the answer to the phone and signs it with its identity key. Every request
// is recorded.
class AnsweringMac {
 public:
  P256PrivateKey phoneKey = P256PrivateKey::generate();
  P256PrivateKey macIdentityKey = P256PrivateKey::generate();
  int status = 200;
  std::string plaintext = credentialsJSON;
  std::vector<DirectLanURLRequest> requests;

  DirectLanEndpointConfig config(bool throughRelay) const {
    // The Mac's agreement key is made on the spot and its private half is dropped, since the
    // answer is sealed to the phone's key. The certificate pin only needs the length of a SHA-256
    // in hex, because this loader opens no TLS connection.
    DirectLanEndpointConfig config{"https://127.0.0.1:9", "", NetworkTransferPolicy::onDemand(),
                                   DirectLanEncryptedTransportConfig(DirectTransportSessionID("session-1"), DeviceID("phone-1"),
                                                                     DeviceID("mac-1"), phoneKey.rawRepresentation(),
                                                                     P256PrivateKey::generate().publicKey().rawRepresentation(),
                                                                     macIdentityKey.publicKey().rawRepresentation()),
                                   DirectLanServerTrustPolicy{std::string(64, 'a')}, std::nullopt};
    // The relay settings are added to the paired transport and do not replace it, so requests
    // through the relay are still signed and the answers sealed.
    if (throughRelay) config.relayTransport = DirectRelayEndpointConfig{"https://relay.example/r", "tunnel-1", DeviceID("mac-1"), "relay-token", 2};
    return config;
  }

  DirectLanDataLoader loader() {
    // The loader refers to this object, which must therefore outlive the client. It reads the
    // status and the document at each request, so a test can change them in between.
    return [this](const DirectLanURLRequest& request) { return answer(request); };
  }

 private:
  DirectLanLoadedResponse answer(const DirectLanURLRequest& request) {
    // Recorded before anything can be refused, so the tests can count failed requests as well.
    requests.push_back(request);
    DirectLanLoadedResponse loaded;
    loaded.response.url = request.url;
    loaded.response.statusCode = status;
    // Other statuses come back bare, without envelope or signature, so the client has to judge
    // them by status and route alone.
    if (status != 200) return loaded;
    LowerCaseHeaders headers;
    // Header names do not depend on case, but the parser and the verifier look them up in lower
    // case.
    for (const auto& [name, value] : request.headers) headers[UnicodeText::lowercased(name)] = value;
    const auto originPath = request.value("X-Kestrova-Relay-Origin-Path");
    // Through the relay the URL's path begins with "/r/v2/tunnels/tunnel-1/origin", which the
    // phone does not sign. The header carries the signed path, so the target is
    // "/kestrova/v2/relay-credentials" on both routes.
    const std::string target = originPath ? *originPath : URLComponents::parse(request.url)->percentEncodedPath;
    const auto transport = DirectTransportRequestHeaders::parse(headers);
    if (!DirectPairedRequestAuth::verify("GET", target, ByteView(), headers, transport.senderDeviceID,
                                         phoneKey.publicKey().rawRepresentation(), 300, dates::fromWholeSeconds(now),
                                         nullptr)) {
      // A bad signature becomes a status the client throws on, so a test that expects credentials
      // fails visibly.
      loaded.response.statusCode = 401;
      return loaded;
    }
    // The device IDs change places, because the recipient of the request is the sender of the
    // answer. The context repeats the request's target and sequence number, so the answer fits
    // this request only.
    auto message = DirectTransportCrypto::sealMessage(
        bytesOf(plaintext), transport.sessionID, transport.recipientDeviceID, transport.senderDeviceID,
        DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phoneKey.rawRepresentation()),
        DirectTransportMessageContext("GET", target, "application/json", transport.sequenceNumber));
    const DirectTransportRequestBinding binding("GET", target, transport.sequenceNumber, ByteView(), headers,
                                                transport.sessionID, transport.senderDeviceID, transport.recipientDeviceID);
    // Signing comes after sealing, because it covers the sealed message, and before encoding, so
    // that the signature travels in the body.
    DirectTransportResponseAuth::sign(message, binding, DirectTransportResponseMetadata(200, std::nullopt, std::nullopt),
                                      macIdentityKey);
    loaded.body = DirectTransportCrypto::encodeEnvelope(message);
    // This names the type of the envelope; the type of the document inside went into the sealing
    // context above.
    loaded.response.headers = {{"Content-Type", std::string(DirectTransportEnvelopeEncoding(DirectTransportEnvelopeEncoding::json).contentType())}};
    return loaded;
  }
};

std::optional<DirectRelayCredentials> fetch(AnsweringMac& mac, bool throughRelay) {
  // The sequence starts at 41, so the request must carry 42. Each call makes a new one, so a
  // second fetch starts at 42 again.
  const DirectRelayCredentialsClient client(mac.config(throughRelay), std::make_shared<DirectPairedRequestInMemorySequence>(41),
                                            mac.loader(), [] { return dates::fromWholeSeconds(now); });
  return client.fetch(dates::fromWholeSeconds(now));
}

TEST(DirectRelayCredentialsClient, FetchesOneSignedSealedDocumentAndValidatesIt) {
  AnsweringMac mac;
  const auto direct = fetch(mac, false);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->relayToken, "tok");
  ASSERT_EQ(mac.requests.size(), 1u);
  const auto& sent = mac.requests[0];
  EXPECT_EQ(sent.url, "https://127.0.0.1:9/kestrova/v2/relay-credentials");
  EXPECT_EQ(sent.httpMethod, "GET");
  EXPECT_EQ(sent.value("X-Kestrova-Sequence"), "42");  // from the store, not the fallback 1
  EXPECT_EQ(sent.value("X-Kestrova-Envelope"), "2");
  EXPECT_FALSE(sent.value("Authorization"));

  // The same Mac is used again, so this request is the second in its list.
  const auto relayed = fetch(mac, true);
  ASSERT_TRUE(relayed);
  const auto& throughRelay = mac.requests[1];
  EXPECT_EQ(throughRelay.url, "https://relay.example/r/v2/tunnels/tunnel-1/origin/kestrova/v2/relay-credentials");
  EXPECT_EQ(throughRelay.value("X-Kestrova-Relay-Authorization"), "Bearer relay-token");
  EXPECT_EQ(throughRelay.value("X-Kestrova-Relay-Tunnel-ID"), "tunnel-1");
  EXPECT_EQ(throughRelay.value("X-Kestrova-Relay-Mode"), "encrypted-pass-through");
  EXPECT_FALSE(throughRelay.value("Authorization"));

  // This document is still sealed and signed correctly and expires after the fixed time, so the
  // refusal must come from checking its contents, such as the "ftp" address.
  mac.plaintext = R"({"relayBaseURL":"ftp://relay","tunnelID":"t","targetDeviceID":"m","protocolVersion":2,"relayToken":"x","expiresAt":1900000000})";
  EXPECT_THROW(fetch(mac, false), DirectRelayCredentialsError);
}

TEST(DirectRelayCredentialsClient, AMissingRouteMeansNoRelayOnlyOnTheDirectRoute) {
  struct Case {
    int status;
    bool throughRelay;
    bool none;  // else thrown
  };
  // On the direct route a 404 means that the computer offers no relay, and the result is empty.
  // Through a relay, which is evidently in use, the same status is an error, and so is a 500 on
  // both routes.
  const Case cases[] = {{404, false, true}, {404, true, false}, {500, false, false}, {500, true, false}};
  // The errors name the path of the URL the request went to.
  const auto requestPath = [](bool throughRelay) {
    // Through the relay the error names the longer path with the tunnel in it, not the path that
    // was signed.
    return std::string(throughRelay ? "/r/v2/tunnels/tunnel-1/origin" : "") + "/kestrova/v2/relay-credentials";
  };
  for (const auto& c : cases) {
    AnsweringMac mac;
    mac.status = c.status;
    if (c.none) {
      EXPECT_FALSE(fetch(mac, c.throughRelay)) << c.status;
    } else {
      try {
        fetch(mac, c.throughRelay);
        ADD_FAILURE() << c.status << " was not thrown";
      } catch (const DirectLanSnapshotDownloaderError& error) {
        EXPECT_EQ(error, DirectLanSnapshotDownloaderError::invalidHTTPStatus(c.status, requestPath(c.throughRelay)));
        EXPECT_EQ(std::string(error.what()),
                  "Computer endpoint returned HTTP " + std::to_string(c.status) + " for " + requestPath(c.throughRelay));
      }
    }
    // Holds for the empty result and for the errors alike: one request, then an answer.
    EXPECT_EQ(mac.requests.size(), 1u) << "no retry of " << c.status;
  }
}

TEST(DirectRelayCredentialsClient, NeedsAPairedTransportAndSendsNothingWithout) {
  AnsweringMac mac;
  auto config = mac.config(false);
  // Only the paired transport is removed and the address stays usable, so the refusal cannot come
  // from a missing endpoint.
  config.encryptedTransport.reset();
  const DirectRelayCredentialsClient client(config, std::make_shared<DirectPairedRequestInMemorySequence>(), mac.loader());
  try {
    client.fetch(dates::fromWholeSeconds(now));
    ADD_FAILURE() << "fetched without a paired transport";
  } catch (const DirectRelayCredentialsError& error) {
    EXPECT_EQ(error, DirectRelayCredentialsError::pairedTransportRequired());
    EXPECT_STREQ(error.what(), "Relay credentials need a paired computer connection");
  }
  // The check has to come before the request is sent, or an unsigned one would leave the phone.
  EXPECT_TRUE(mac.requests.empty());
}

TEST(DirectRelayCredentialsClient, AnAnswerSignedByAnotherKeyIsRefused) {
  AnsweringMac mac;
  auto config = mac.config(false);
  // Only the client's idea of the Mac's identity changes. The Mac still accepts the phone's
  // signature and answers with 200, so the error arises when the client verifies the answer.
  config.encryptedTransport->macIdentityPublicKeyRawRepresentation = P256PrivateKey::generate().publicKey().rawRepresentation();
  const DirectRelayCredentialsClient client(config, std::make_shared<DirectPairedRequestInMemorySequence>(), mac.loader(),
                                            [] { return dates::fromWholeSeconds(now); });
  EXPECT_THROW(client.fetch(dates::fromWholeSeconds(now)), DirectTransportCryptoError);
  // The loader reads the status at each request, so this affects the second client below.
  mac.status = 429;
  // Only the relay part is taken from the new configuration; the wrong identity key stays, but it
  // plays no part because a 429 is judged before any envelope is opened.
  config.relayTransport = mac.config(true).relayTransport;
  const DirectRelayCredentialsClient relayed(config, std::make_shared<DirectPairedRequestInMemorySequence>(), mac.loader(),
                                             [] { return dates::fromWholeSeconds(now); });
  try {
    relayed.fetch(dates::fromWholeSeconds(now));
    ADD_FAILURE() << "a relay quota refusal passed";
  } catch (const DirectLanSnapshotDownloaderError& error) {
    // A 429 on the relay route has an error case of its own, apart from the general HTTP status
    // error that a 500 gives.
    EXPECT_EQ(error.errorCase(), DirectLanSnapshotDownloaderError::Case::relayQuotaExceeded);
    EXPECT_STREQ(error.what(), "Kestrova Relay quota exceeded for /r/v2/tunnels/tunnel-1/origin/kestrova/v2/relay-credentials");
  }
}

}  // namespace direct_relay_credentials_client_test
}  // namespace kestrova
