/*
 * Checks how an answer is tied to the request it answers and to the computer key that the phone
 * pinned. A request binding turns one request into a fixed text and its digest. Signing then
 * covers that digest, the status, two response headers and a digest of the sealed message, and
 * writes the result into the message. The tests first fix those texts, then change a signed answer
 * piece by piece, and last open answers through configurations with and without a pin.
 * SignedAnswer supplies a fresh, correctly signed answer to the tests that need one, so a change
 * made in one case can't reach another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PairedTestSupport.h"
#include "TransportTestSupport.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_transport_response_auth_test {

using namespace paired_test;
using transport_test::expectTransportError;
using transport_test::mac;
using transport_test::phone;
using transport_test::session;
using Error = DirectTransportCryptoError;

// The body line expected in the canonical text when the request has no body: the line is still
// written, with a hash in it, and is not left blank.
const std::string emptyBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Everything but the range is fixed, so two results differ in one bound line only. The sequence 9
// is also the one in SignedAnswer's message context; keep the two in step.
DirectTransportRequestBinding rangeBinding(const std::string& range) {
  return DirectTransportRequestBinding("get", "/kestrova/v1/content?path=a.mov", 9, {},
                                       {{"range", range}, {"x-kestrova-auth-timestamp", "1700000000"}}, session(),
                                       phone(), mac());
}

TEST(DirectTransportRequestBinding, WritesTheFifteenLineBinding) {
  // The input is untidy on purpose. The lower-case method must come out as GET, and the blanks and
  // tabs around header values must go, or two sides reading the same request would hash different
  // texts.
  const DirectTransportRequestBinding binding(
      "get", "/kestrova/v1/content?path=a.mov", 9, bytesOf(""),
      {{"range", " \tbytes=0-99\t "}, {"x-kestrova-auth-timestamp", " 1700000000"}, {"x-kestrova-upload-offset", "5"}},
      session(), phone(), mac());
  // Nine lines hold the label, method, target, sequence, timestamp, body hash and three IDs; six
  // header lines make fifteen. An absent header keeps its name with nothing after the colon, so
  // each value stays at a fixed place. No newline follows the last line.
  EXPECT_EQ(binding.canonicalText(),
            "Kestrova.DirectTransport.Binding.1\nGET\n/kestrova/v1/content?path=a.mov\n9\n1700000000\n" + emptyBodyHash +
                "\nsession-1\nphone-1\nmac-1\nrange:bytes=0-99\nif-range:\nx-kestrova-base-content-hash:\n"
                "x-kestrova-upload-offset:5\nx-kestrova-upload-total-bytes:\nx-kestrova-upload-content-hash:");
  EXPECT_EQ(Hex::encode(binding.digest()), Hex::encode(Sha256::hash(binding.canonicalText())));

  // Without any of the headers: an empty timestamp line and six bare names.
  const DirectTransportRequestBinding bare("GET", "/", 1, {}, {}, session(), phone(), mac());
  EXPECT_EQ(bare.authTimestamp, "");
  EXPECT_EQ(bare.boundHeaders.front(), "range:");
  EXPECT_EQ(bare.boundHeaders.size(), 6u);
}

TEST(DirectTransportRequestBinding, ThePhoneBindsWhatTheAgentReceives) {
  // The same raw private key goes into the phone's configuration and signs the request below.
  const Bytes key = P256PrivateKey::generate().rawRepresentation();
  const DirectLanEncryptedTransportConfig config(session(), phone(), mac(), key);
  DirectTransportOutgoingRequest request;  // no method set: a GET
  request.setValue("Range", "bytes=10-");
  request.setValue(DirectTransportHTTP::sequenceHeader, "9");
  // Signing has to come before the bindings are built: it adds the timestamp header that both of
  // them read. Nothing else in this test sets one.
  DirectPairedRequestAuth::sign(request, "GET", "/kestrova/v1/content?path=a", {}, phone(), key, 9,
                                dates::fromWholeSeconds(1'700'000'000));

  const DirectTransportRequestBinding phoneSide(request, "/kestrova/v1/content?path=a", 9, {}, config);
  const DirectTransportRequestBinding agentSide("get", "/kestrova/v1/content?path=a", 9, {}, receivedHeaders(request),
                                               session(), phone(), mac());
  // One side starts from the outgoing request and a configuration, the other from received headers
  // and separate IDs. Equality here is what lets the phone check a signature made over the agent's
  // binding.
  EXPECT_EQ(phoneSide, agentSide);
  EXPECT_EQ(phoneSide.boundHeaders.front(), "range:bytes=10-");
  EXPECT_EQ(phoneSide.authTimestamp, "1700000000");
  // Range, sequence, timestamp and IDs agree with the helper's binding; only the target differs,
  // path=a against path=a.mov. That alone must change the digest.
  EXPECT_NE(Hex::encode(phoneSide.digest()), Hex::encode(rangeBinding("bytes=10-").digest()));
}

TEST(DirectTransportResponseMetadata, TrimsAndDefaultsToEmpty) {
  const DirectTransportResponseMetadata metadata(206, " bytes 0-9/100\t", std::nullopt);
  EXPECT_EQ(metadata.contentRange, "bytes 0-9/100");
  EXPECT_EQ(metadata.etag, "");
  // The header names are spelt in other letter cases than Content-Range and ETag, so the lookup
  // has to ignore case, and the trailing blank is trimmed here too.
  EXPECT_EQ(DirectTransportResponseMetadata::fromResponse(206, {{"content-range", "bytes 0-9/100 "}, {"Etag", "\"x\""}}),
            DirectTransportResponseMetadata(206, "bytes 0-9/100", "\"x\""));
}

// Member order matters: C++ initialises members in the order they are declared, and sealing the
// message reads phoneKey and context. Moving message above either would read an object that isn't
// built yet.
struct SignedAnswer {
  P256PrivateKey macIdentity = P256PrivateKey::generate();
  Bytes phoneKey = P256PrivateKey::generate().rawRepresentation();
  DirectTransportMessageContext context{"GET", "/kestrova/v1/content", "application/octet-stream", 9};
  DirectTransportRequestBinding binding = rangeBinding("bytes=0-9");
  DirectTransportResponseMetadata metadata{206, "bytes 0-9/100", "\"etag-1\""};
  // Sealed from the computer to the phone, for the public half of phoneKey, so a configuration
  // holding phoneKey can open it later.
  DirectTransportSealedMessage message = DirectTransportCrypto::sealMessage(
      bytesOf("0123456789"), session(), mac(), phone(),
      DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phoneKey), context);

  // Signing changes message in place, so it runs in the constructor body, once all members exist.
  SignedAnswer() { DirectTransportResponseAuth::sign(message, binding, metadata, macIdentity); }
  Bytes pinned() const { return macIdentity.publicKey().rawRepresentation(); }
};

TEST(DirectTransportResponseAuth, SignsTheLayoutItDocuments) {
  SignedAnswer answer;
  const auto& message = answer.message;
  // The sender stands first here, so mac-1 comes before phone-1, the reverse of the request
  // binding. The box enters as a hash, while the ephemeral key and salt are written out in Base64.
  const std::string sealedText =
      "Kestrova.Direct.Sealed.v1\n" + message.algorithm + "\nsession-1\nmac-1\nphone-1\nGET\n/kestrova/v1/content\n"
      "application/octet-stream\n9\n" + Base64::encode(message.senderEphemeralPublicKey) + "\n" +
      Base64::encode(message.salt) + "\n" + Hex::encode(Sha256::hash(message.combinedSealedBox));
  const auto sealedDigest = DirectTransportResponseAuth::sealedDigest(message);
  EXPECT_EQ(Hex::encode(sealedDigest), Hex::encode(Sha256::hash(sealedText)));

  // The request enters only through the digest of its binding, so a change to any bound line
  // changes this text. Status 206 and sequence 9 are written in plain decimal.
  const std::string input = "Kestrova.Direct.Response.v1\n" + Hex::encode(answer.binding.digest()) + "\n206\n9\n" +
                            Hex::encode(sealedDigest) + "\nbytes 0-9/100\n\"etag-1\"";
  EXPECT_EQ(textOf(DirectTransportResponseAuth::signatureInput(answer.binding, answer.metadata, sealedDigest)), input);

  EXPECT_EQ(message.envelopeVersion, 2);
  // The key ID hashes the 64-byte raw key: 32 hex digits, half the digest.
  EXPECT_EQ(message.macIdentityKeyID, Hex::encode(Sha256::hash(answer.pinned())).substr(0, 32));
  ASSERT_TRUE(message.macSignature);
  // The text built by hand above is checked with the public key directly, so signer and verifier
  // can't agree on a wrong layout unnoticed.
  EXPECT_TRUE(answer.macIdentity.publicKey().isValidSignature(*message.macSignature, bytesOf(input)));
  // A refusal is thrown, so this call passes simply by returning.
  DirectTransportResponseAuth::verify(message, answer.binding, answer.metadata, answer.pinned());
  // A pin stored in the X9.63 form names the same key.
  DirectTransportResponseAuth::verify(message, answer.binding, answer.metadata,
                                      answer.macIdentity.publicKey().x963Representation());
}

TEST(DirectTransportResponseAuth, RefusesAnAnswerChangedOnTheWay) {
  struct Case {
    const char* label;
    std::function<void(SignedAnswer&)> change;
  };
  // Status, Content-Range and ETag are lines of the signed text itself. The box, salt, ephemeral
  // key and context sequence reach it through the sealed digest, and the range through the binding
  // digest. The last case keeps the signature's numbers but changes their encoding, which must be
  // refused as well.
  const std::vector<Case> cases = {
      {"status 206 -> 200", [](SignedAnswer& a) { a.metadata.statusCode = 200; }},
      {"Content-Range", [](SignedAnswer& a) { a.metadata.contentRange = "bytes 0-9/101"; }},
      {"ETag", [](SignedAnswer& a) { a.metadata.etag = "\"etag-2\""; }},
      {"a box byte", [](SignedAnswer& a) { a.message.combinedSealedBox[20] ^= 1; }},
      {"the salt", [](SignedAnswer& a) { a.message.salt[0] ^= 1; }},
      {"the ephemeral key",
       [](SignedAnswer& a) { a.message.senderEphemeralPublicKey = P256PrivateKey::generate().publicKey().rawRepresentation(); }},
      {"the context's sequence", [](SignedAnswer& a) { a.message.context.sequenceNumber = 10; }},
      {"another request's range", [](SignedAnswer& a) { a.binding = rangeBinding("bytes=0-19"); }},
      {"a bare r and s signature", [](SignedAnswer& a) { a.message.macSignature = rawSignatureOf(*a.message.macSignature); }},
  };
  for (const auto& testCase : cases) {
    // Built anew for each case, with new keys, so changes don't add up and each one must cause the
    // refusal alone.
    SignedAnswer answer;
    testCase.change(answer);
    expectTransportError(
        Error::invalidMacSignature(session()),
        [&] { DirectTransportResponseAuth::verify(answer.message, answer.binding, answer.metadata, answer.pinned()); },
        testCase.label);
  }
}

TEST(DirectTransportResponseAuth, RefusesUnsignedAndForeignAnswersFirst) {
  struct Case {
    const char* label;
    std::function<void(SignedAnswer&, Bytes&)> change;
    Error expected;
  };
  const std::string keyIDCase = "refused before the signature: ";
  // The envelope version is in neither signed text, so the signature can't reveal a changed one;
  // it needs its own check. An answer with a wrong or absent version counts as unsigned even
  // though its signature is still good, and an empty signature counts as missing, not as invalid.
  const std::vector<Case> cases = {
      {"pinned key compressed", [](SignedAnswer& a, Bytes& pin) { pin = a.macIdentity.publicKey().compressedRepresentation(); },
       Error::invalidMacIdentityPublicKey()},
      {"version 1 with a valid signature", [](SignedAnswer& a, Bytes&) { a.message.envelopeVersion = 1; },
       Error::missingMacSignature(session())},
      {"no version", [](SignedAnswer& a, Bytes&) { a.message.envelopeVersion.reset(); }, Error::missingMacSignature(session())},
      {"empty signature", [](SignedAnswer& a, Bytes&) { a.message.macSignature = Bytes{}; },
       Error::missingMacSignature(session())},
  };
  for (const auto& testCase : cases) {
    SignedAnswer answer;
    Bytes pin = answer.pinned();
    testCase.change(answer, pin);
    expectTransportError(
        testCase.expected,
        [&] { DirectTransportResponseAuth::verify(answer.message, answer.binding, answer.metadata, pin); },
        testCase.label);
  }

  // A key ID that differs only in letter case is another key; the message names the received one first.
  SignedAnswer answer;
  const std::string pinnedID = *answer.message.macIdentityKeyID;
  std::string shouted = pinnedID;
  for (char& character : shouted) character = static_cast<char>(std::toupper(character));
  answer.message.macIdentityKeyID = shouted;
  const Error mismatch = Error::macIdentityKeyMismatch(pinnedID, shouted);
  expectTransportError(mismatch, [&] {
    DirectTransportResponseAuth::verify(answer.message, answer.binding, answer.metadata, answer.pinned());
  });
  EXPECT_EQ(std::string(mismatch.what()), "Direct response was signed by computer identity key " + shouted +
                                              ", but this pairing pinned " + pinnedID + "; re-pair the device");
  // Without a key ID the signature alone decides.
  answer.message.macIdentityKeyID.reset();
  // The key ID isn't part of the signed text either, so removing it leaves the signature valid.
  DirectTransportResponseAuth::verify(answer.message, answer.binding, answer.metadata, answer.pinned());
}

TEST(DirectTransportResponseAuth, ThePhoneOpensOnlyWhatItsPairingAllows) {
  SignedAnswer answer;
  const DirectLanEncryptedTransportConfig pinnedConfig(session(), phone(), mac(), answer.phoneKey, std::nullopt,
                                                       answer.pinned());
  const DirectLanEncryptedTransportConfig unpinnedConfig(session(), phone(), mac(), answer.phoneKey);
  // Each call encodes the message and lets openResponse read it back, so the signature fields must
  // survive the envelope format. Both steps need the same encoding.
  auto open = [&](const DirectTransportSealedMessage& message, const DirectLanEncryptedTransportConfig& config,
                  DirectTransportEnvelopeEncoding encoding) {
    return DirectTransportResponseAuth::openResponse(DirectTransportCrypto::encodeEnvelope(message, encoding),
                                                     answer.metadata, answer.binding, answer.context, config, encoding);
  };

  for (const DirectTransportEnvelopeEncoding encoding :
       {DirectTransportEnvelopeEncoding::json, DirectTransportEnvelopeEncoding::binary}) {
    EXPECT_EQ(open(answer.message, pinnedConfig, encoding), bytesOf("0123456789")) << encoding.rawValue();
  }

  DirectTransportSealedMessage unsigned_ = answer.message;
  // All three signing fields are cleared on a copy, which leaves a plain sealed message;
  // answer.message stays signed for the last case.
  unsigned_.envelopeVersion.reset();
  unsigned_.macSignature.reset();
  unsigned_.macIdentityKeyID.reset();
  expectTransportError(Error::missingMacSignature(session()),
                       [&] { open(unsigned_, pinnedConfig, DirectTransportEnvelopeEncoding::json); });
  // Without a pin there is no key to check against, and the unsigned answer opens. With the pin,
  // the same bytes were refused just above.
  EXPECT_EQ(open(unsigned_, unpinnedConfig, DirectTransportEnvelopeEncoding::json), bytesOf("0123456789"));

  const Bytes otherMac = P256PrivateKey::generate().publicKey().rawRepresentation();
  const DirectLanEncryptedTransportConfig otherPin(session(), phone(), mac(), answer.phoneKey, std::nullopt, otherMac);
  // The pinned ID is derived from the key in the configuration, the received one is read from the
  // message. The pinned one goes first.
  expectTransportError(Error::macIdentityKeyMismatch(DirectMacIdentity::keyID(otherMac), *answer.message.macIdentityKeyID),
                       [&] { open(answer.message, otherPin, DirectTransportEnvelopeEncoding::json); });
}

}  // namespace direct_transport_response_auth_test
}  // namespace kestrova
