/*
 * Checks how paired-phone traffic is sealed and opened from both ends: a simulated phone builds a
 * request, the exchange opens its body or seals an answer to it, and the phone opens the result
 * with its own keys. The exchange and its authorizer work from one registry file on disk. Tests
 * rewrite that file while an exchange is alive and expect its next call to follow the new content,
 * so the order of writes and calls matters. The identity key file exists only after an exchange
 * with a key has been built, so pinning comes after that.
 */
#include "agent/server/LanSealedExchange.h"

#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"
#include "PairedPhoneFixture.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanResponseWriter.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_sealed_exchange_test {

using testing::SimulatedPhone;
using testing::TemporaryFolder;

class LanSealedExchangeTest : public ::testing::Test {
 protected:
  // With no revocation time given, the record written here is a valid one. Tests that need a
  // revoked device write the file again with a time as second argument.
  void SetUp() override { phone.writeRegistry(registryFile); }

  // Each call replaces the fixture's authorizer and gives it an empty replay guard, so sequence
  // numbers seen by an earlier one count as new. The flags affect the exchange alone: the
  // authorizer gets its settings even when withSettings is false.
  std::shared_ptr<LanSealedExchange> makeExchange(bool withIdentityKey = true, bool withSettings = true) {
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = phone.registryBase();
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    // The phone stamps its requests from this same fake clock, so their age is zero however long
    // the test runs.
    authorizerOptions.clock = &clock;
    authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    LanSealedExchange::Options options;
    if (withSettings) options.encryptedResponseConfig = phone.registryBase();
    // The first call in a test creates the key file and later calls load it, so exchanges built
    // one after another share one identity.
    if (withIdentityKey) options.macIdentityKey = MacIdentityKeyStore::loadOrCreate(identityFile);
    options.deviceRegistryFile = registryFile;
    options.authorizer = authorizer;
    return std::make_shared<LanSealedExchange>(std::move(options));
  }

  // The phone pins the identity public key as the key file records it.
  void pinIdentityFromFile() {
    // Needs makeExchange with an identity key to have run, since the temporary folder starts
    // without this file.
    const auto file = Json::decode<MacIdentityKeyFile>(WholeFile::read(identityFile), MacIdentityKeyStore::fileFormat());
    phone.pinnedMacIdentityKey = *Base64::decode(file.publicKeyBase64);
  }

  // Decodes the envelope without opening it, so version and signature fields can be checked
  // without any key. It reads the JSON form, not the binary one.
  static DirectTransportSealedMessage envelopeOf(const Bytes& body) {
    return DirectTransportCrypto::decodeEnvelope(body, DirectTransportEnvelopeEncoding::json);
  }

  // Declaration order matters here: both paths are built from folder, and the clock, which the
  // authorizer holds by address, is destroyed after the fixture's pointer to that authorizer.
  TemporaryFolder folder;
  std::filesystem::path registryFile = folder / "paired-devices.json";
  std::filesystem::path identityFile = folder / "state" / "lan-api-mac-identity.json";
  FakeClock clock;
  SimulatedPhone phone;
  std::shared_ptr<LanRequestAuthorizer> authorizer;
};

TEST_F(LanSealedExchangeTest, PhoneSendsSealedRequestAndOpensSignedAnswersInBothForms) {
  auto exchange = makeExchange();
  pinIdentityFromFile();

  const std::string question = "{\"path\":\"/a\"}";
  const auto jsonAsk = phone.send("POST", "/kestrova/v1/items/x?dry=1", question, 41, clock.now(), true, true,
                                  "X-Kestrova-Envelope: 2");
  ASSERT_EQ(authorizer->authorization(jsonAsk.request), RequestAuthorization::ok);
  // The authorizer has already counted sequence 41 as used, yet the body still opens: opening does
  // no replay check of its own.
  EXPECT_EQ(textOf(exchange->plaintextRequestBody(jsonAsk.request)), question);

  const Bytes answer = bytesOf("{\"ok\":true}");
  const Bytes sealedJSON = exchange->encryptedResponseBody(answer, "application/json", jsonAsk.request, {200});
  // The request has no encoding header, which means JSON.
  EXPECT_FALSE(exchange->usesBinaryEnvelope(jsonAsk.request));
  EXPECT_EQ(phone.open(jsonAsk, sealedJSON, "application/json", 200, DirectTransportEnvelopeEncoding::json), answer);

  // A byte range of a file, binary form (asked for in capitals), signed over range and tag.
  const auto binaryAsk = phone.send("GET", "/kestrova/v1/files/f/content", "", 42, clock.now(), true, true,
                                    "X-Kestrova-Envelope: 2\r\nX-Kestrova-Envelope-Encoding:  BINARY \r\nRange: bytes=0-3");
  // The header value also has spaces around it, and they must not stop the match.
  EXPECT_TRUE(exchange->usesBinaryEnvelope(binaryAsk.request));
  // A zero byte and 0xFF would be damaged by code that treats the body as text. The four bytes fit
  // the range 0-3 of 10 declared below.
  const Bytes bytes = {0x00, 0xFF, 0x10, 0x7F};
  const Bytes sealedBinary = exchange->encryptedResponseBody(bytes, "application/octet-stream", binaryAsk.request,
                                                             {206, "bytes 0-3/10", "\"v1\""});
  EXPECT_EQ(phone.open(binaryAsk, sealedBinary, "application/octet-stream", 206, DirectTransportEnvelopeEncoding::binary,
                       "bytes 0-3/10", "\"v1\""),
            bytes);
  // The signature covers the status and the range: a relay that changes either is caught.
  EXPECT_THROW(phone.open(binaryAsk, sealedBinary, "application/octet-stream", 200,
                          DirectTransportEnvelopeEncoding::binary, "bytes 0-3/10", "\"v1\""),
               DirectTransportCryptoError);
}

// The header is matched as text, not as a number: "02" equals two but gets an unsigned answer. A
// request for version 2 to an exchange without an identity key falls back to the unsigned form
// instead of failing.
TEST_F(LanSealedExchangeTest, EnvelopeVersionTwoOnlyForExactlyTwoAndAnIdentityKey) {
  struct Case {
    const char* header;  // empty: none
    bool identityKey;
    bool signedAnswer;
  };
  const Case cases[] = {
      {"X-Kestrova-Envelope: 2", true, true},  {"X-Kestrova-Envelope: 02", true, false},
      {"X-Kestrova-Envelope: 3", true, false}, {"", true, false},
      {"X-Kestrova-Envelope: 2", false, false},
  };
  for (const auto& c : cases) {
    // The identity key is fixed when an exchange is built, so each case needs its own.
    auto exchange = makeExchange(c.identityKey);
    const auto ask = phone.send("GET", "/kestrova/v2/status", "", 1, clock.now(), true, true, c.header);
    const auto envelope = envelopeOf(exchange->encryptedResponseBody(bytesOf("{}"), "application/json", ask.request, {200}));
    if (c.signedAnswer) {
      // The file exists by now, so this loads the key the exchange signed with. The key ID is
      // computed from the raw public key, which lets the envelope be tied to it.
      const auto identity = MacIdentityKeyStore::loadOrCreate(identityFile);
      EXPECT_EQ(envelope.envelopeVersion, 2) << c.header;
      EXPECT_TRUE(envelope.macSignature && !envelope.macSignature->empty());
      EXPECT_EQ(envelope.macIdentityKeyID, DirectMacIdentity::keyID(identity.publicKey().rawRepresentation()));
    } else {
      // The version field is absent in the older form, not set to 1.
      EXPECT_FALSE(envelope.envelopeVersion) << c.header << " key=" << c.identityKey;
      EXPECT_FALSE(envelope.macSignature);
    }
  }
}

// One exchange and one request serve the whole test while the registry file changes under them.
// The differing results show that the record is looked up on each call and not kept from
// construction.
TEST_F(LanSealedExchangeTest, RegistryBindsSessionKeysAndRevocation) {
  auto exchange = makeExchange();
  const auto ask = phone.send("GET", "/kestrova/v2/status", "", 1, clock.now());

  // Revoked: refused although the device is known, naming the base recipient as expected.
  phone.writeRegistry(registryFile, clock.now());
  // The error is caught and compared by value, because its two device IDs matter as well as its
  // type.
  try {
    exchange->encryptedResponseConfig(ask.request);
    ADD_FAILURE() << "a revoked device got sealing settings";
  } catch (const DirectTransportCryptoError& error) {
    EXPECT_TRUE(error == DirectTransportCryptoError::senderDeviceMismatch(DeviceID("registry-unbound"),
                                                                          DeviceID(phone.deviceID)))
        << error.message();
  }

  // A record without a session of its own accepts the base session, and only that.
  DirectDeviceRegistry(registryFile, {phone.record(std::nullopt, false)}).save();
  // The request still names the phone's own session, which this record no longer lists, so it is
  // refused.
  EXPECT_THROW(exchange->encryptedResponseConfig(ask.request), DirectTransportCryptoError);
  // The session is changed on a copy, because the loop below needs the phone with its original
  // one.
  SimulatedPhone basePhone = phone;
  basePhone.sessionID = "registry-unbound-base";
  EXPECT_EQ(exchange->encryptedResponseConfig(basePhone.send("GET", "/", "", 2, clock.now()).request)->sessionID,
            DirectTransportSessionID("registry-unbound-base"));

  // Answers go to the agreement key when the record has one, else to the signing key.
  for (const bool withAgreementKey : {true, false}) {
    // The record has its own session again, so the first request is accepted once more, and only
    // the agreement key varies.
    DirectDeviceRegistry(registryFile, {phone.record(std::nullopt, true, withAgreementKey)}).save();
    const auto sealed = envelopeOf(exchange->encryptedResponseBody(bytesOf("x"), "text/plain", ask.request, {200}));
    // The agreement key is derived from the client's raw key, so the phone can compute it without
    // storing a second secret.
    const auto agreementKey = DirectTransportClientKeys::agreementPrivateKey(phone.clientKeyRaw());
    const auto& expectedKey = withAgreementKey ? agreementKey : phone.clientKey;
    // Opened directly and not through the phone, so that the test picks the key. The context must
    // repeat the request's method, path and sequence 1 along with the answer's media type.
    EXPECT_EQ(textOf(DirectTransportCrypto::open(sealed, expectedKey, DirectTransportSessionID(phone.sessionID),
                                                 DeviceID(phone.macDeviceID), DeviceID(phone.deviceID),
                                                 DirectTransportMessageContext("GET", "/kestrova/v2/status",
                                                                               "text/plain", 1))),
              "x")
        << withAgreementKey;
  }
}

TEST_F(LanSealedExchangeTest, SealedBodiesOpenOnlyForTheirOwnRequest) {
  auto exchange = makeExchange();
  using Case = DirectTransportCryptoError::Case;
  // Builds a fresh sealed request each time, so one case's change cannot leak into the next.
  const auto ask = [&](const std::string& method, const std::string& target) {
    return phone.send(method, target, "{}", 5, clock.now()).request;
  };
  struct Tamper {
    const char* what;
    std::function<void(HTTPRequest&)> change;
    Case expected;
  };
  // Each change touches the request's head and leaves the body as sealed. With the sequence case,
  // the body was sealed for 5 while the header claims 6.
  const Tamper tampers[] = {
      {"another target", [](HTTPRequest& r) { r.rawPath += "&x=1"; }, Case::contextMismatch},
      {"another method", [](HTTPRequest& r) { r.method = "PUT"; }, Case::contextMismatch},
      {"another sequence", [](HTTPRequest& r) { r.headers["x-kestrova-sequence"] = "6"; }, Case::contextMismatch},
      {"another session", [](HTTPRequest& r) { r.headers["x-kestrova-session-id"] = "other"; }, Case::sessionMismatch},
      {"another recipient", [](HTTPRequest& r) { r.headers["x-kestrova-recipient-device-id"] = "mac-2"; },
       Case::recipientDeviceMismatch},
  };
  for (const auto& tamper : tampers) {
    // The target already has a query, so the first case turns "?a=1" into "?a=1&x=1". Its mismatch
    // shows that the query is bound to the body too.
    auto request = ask("POST", "/kestrova/v1/items/x?a=1");
    tamper.change(request);
    try {
      exchange->plaintextRequestBody(request);
      ADD_FAILURE() << tamper.what;
    } catch (const DirectTransportCryptoError& error) {
      EXPECT_EQ(error.errorCase(), tamper.expected) << tamper.what;
    }
  }

  // The method's letter case is normalised before comparing.
  auto lowerMethod = ask("POST", "/kestrova/v1/items/x");
  lowerMethod.method = "post";
  EXPECT_EQ(textOf(exchange->plaintextRequestBody(lowerMethod)), "{}");

  // Request bodies are JSON envelopes only.
  auto binary = ask("POST", "/kestrova/v1/items/x");
  // The envelope's content is the same and only its encoding differs, so the failure comes from
  // the format, not from a key or context mismatch.
  binary.body = DirectTransportCrypto::encodeEnvelope(envelopeOf(binary.body), DirectTransportEnvelopeEncoding::binary);
  try {
    exchange->plaintextRequestBody(binary);
    ADD_FAILURE() << "binary request body opened";
  } catch (const DirectTransportCryptoError& error) {
    EXPECT_EQ(error.errorCase(), Case::malformedEnvelope);
  }

  // Without the exact marker the body is not a sealed body at all.
  auto plain = ask("POST", "/kestrova/v1/items/x");
  plain.headers["x-kestrova-transport"] = "Direct-v1";
  // The body comes back unchanged, still in its envelope, and no error is raised.
  EXPECT_EQ(exchange->plaintextRequestBody(plain), plain.body);

  // A Mac without its private key cannot open anything.
  LanSealedExchange::Options options;
  auto base = phone.registryBase();
  // The other settings stay in place, so the missing private key alone causes the error. It is a
  // server error with a readable message, not a crypto error.
  base.macPrivateKeyRawRepresentation.reset();
  options.encryptedResponseConfig = base;
  options.deviceRegistryFile = registryFile;
  options.authorizer = authorizer;
  try {
    LanSealedExchange(options).plaintextRequestBody(ask("POST", "/kestrova/v1/items/x"));
    ADD_FAILURE();
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(error.message(), "This computer's direct transport private key is required to open encrypted mutation requests");
  }
}

TEST_F(LanSealedExchangeTest, WriterSealsSuccessesAndRedactsErrors) {
  auto exchange = makeExchange();
  const auto ask = phone.send("GET", "/kestrova/v2/status", "", 9, clock.now());
  struct Case {
    int status;
    const char* contentType;  // of the answer on the wire
    const char* body;         // nullptr: sealed
  };
  // Three outcomes for the same answer text: 200 and 409 are sealed, 401, 405 and 426 pass through
  // as they are, and 404, 500 and 507 lose their text to a fixed JSON code.
  const Case cases[] = {
      {200, "application/vnd.kestrova.direct-envelope+json", nullptr},
      {409, "application/vnd.kestrova.direct-envelope+json", nullptr},
      {401, "text/plain", "secret detail"},
      {405, "text/plain", "secret detail"},
      {426, "text/plain", "secret detail"},
      {404, "application/json", "{\"error\":\"not_found\"}"},
      {500, "application/json", "{\"error\":\"internal_error\"}"},
      {507, "application/json", "{\"error\":\"insufficient_storage\"}"},
  };
  for (const auto& c : cases) {
    const auto answer = HTTPResponse::text(c.status, "Reason", "secret detail");
    const std::string wire = textOf(LanResponseWriter::httpResponseData(answer, &ask.request, false, exchange.get()));
    const auto split = wire.find("\r\n\r\n");
    const std::string head = wire.substr(0, split);
    const Bytes body = bytesOf(wire.substr(split + 4));
    // The real status line stays visible even when the body is sealed or replaced.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " Reason")) << head;
    EXPECT_NE(head.find(std::string("Content-Type: ") + c.contentType), std::string::npos) << head;
    if (c.body != nullptr) {
      EXPECT_EQ(textOf(body), c.body) << c.status;
    } else {
      // The outer media type names the envelope, while "text/plain" is the answer's own type,
      // which the phone must supply to open it.
      EXPECT_EQ(textOf(phone.open(ask, body, "text/plain", c.status, DirectTransportEnvelopeEncoding::json)),
                "secret detail");
    }
  }

  // No sealing settings: a success is never sent in the clear under an envelope's media type.
  auto plainServer = makeExchange(false, false);
  EXPECT_THROW(plainServer->encryptedResponseBody(bytesOf("{}"), "application/json", ask.request, {200}),
               std::exception);
  const std::string wire = textOf(LanResponseWriter::httpResponseData(HTTPResponse::text(200, "OK", "secret detail"),
                                                                      &ask.request, false, plainServer.get()));
  EXPECT_EQ(wire.find("secret detail"), std::string::npos);
  EXPECT_EQ(wire.find("envelope"), std::string::npos);
}

// An empty result lets the request through; otherwise the gate returns the answer to send. It also
// writes its verdict into the log record, which is reused here and overwritten.
TEST_F(LanSealedExchangeTest, PairedOnlyGate) {
  auto exchange = makeExchange();
  LanRequestLogRecord record;

  const auto get = phone.send("GET", "/kestrova/v2/endpoints", "", 1, clock.now());
  // Passing the gate uses up sequence 1, which is why the identical request below is refused as a
  // replay.
  EXPECT_FALSE(exchange->sealedPairedOnlyRefusal(get.request, &record));
  EXPECT_EQ(record.authorization, "ok");

  const auto again = exchange->sealedPairedOnlyRefusal(get.request, &record);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(textOf(again->body), "replayed request\n");
  EXPECT_EQ(record.authorization, "replayed");

  // Sequence 2 is new, so the 405 comes from the method and not from the replay check.
  const auto post = exchange->sealedPairedOnlyRefusal(phone.send("POST", "/kestrova/v2/endpoints", "", 2, clock.now()).request,
                                                      &record);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_TRUE(post->body.empty());

  // Sequence 3 is new as well, so this refusal is about the absent signature. Its text and log
  // word differ from those of a replay.
  const auto unsignedAsk = phone.send("GET", "/kestrova/v2/endpoints", "", 3, clock.now(), true, false);
  const auto refused = exchange->sealedPairedOnlyRefusal(unsignedAsk.request, &record);
  ASSERT_TRUE(refused);
  EXPECT_EQ(textOf(refused->body), "unauthorized\n");
  EXPECT_EQ(record.authorization, "unauthorized");
}

}  // namespace lan_sealed_exchange_test
}  // namespace kestrova
