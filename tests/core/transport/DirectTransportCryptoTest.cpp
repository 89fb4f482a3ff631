/*
 * Checks that a sealed message opens only with the right key and under the expected session,
 * devices and context, and that each kind of failure gives its own error. Most tests start from a
 * fixture that seals a small body to a fresh key, then alter the message, the expectations or the
 * key and open it again. Others seal with chosen bodies or recipient keys, pin the error texts, or
 * edit the JSON form through helpers that change the parsed tree and write it back.
 */
#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "platform/crypto/AesGcm.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_transport_crypto_test {

using namespace transport_test;
using Error = DirectTransportCryptoError;

// Members are initialised in the order they are declared, and the message is sealed from the two
// above it, so the key and the plaintext must stay first. Each object has its own key pair, so a
// message from one fixture does not open with the key of another.
struct Sealed {
  P256PrivateKey recipientKey = P256PrivateKey::generate();
  Bytes plaintext = bytesOf(R"({"parentID":"root"})");
  DirectTransportSealedMessage message = DirectTransportCrypto::sealMessage(
      plaintext, session(), phone(), mac(), recipientKey.publicKey().rawRepresentation(), listContext());

  // Expects the same session, devices and context that the message was sealed with, so a failure
  // here comes from a change to the message itself.
  Bytes open(const DirectTransportSealedMessage& sealed) const {
    return DirectTransportCrypto::open(sealed, recipientKey, session(), phone(), mac(), listContext());
  }
};

TEST(DirectTransportCrypto, SealedBodiesOpenInEitherFormWithTheRecipientKey) {
  // The bodies are empty, short, and longer than the 65535 bytes a short field of the binary form
  // can hold; the last one passes only because the box has a wider length.
  for (const Bytes& plaintext : {Bytes{}, bytesOf("hello"), Bytes(70000, 0x5a)}) {
    Sealed sealed;
    const auto message = DirectTransportCrypto::sealMessage(plaintext, session(), phone(), mac(),
                                                            sealed.recipientKey.publicKey().rawRepresentation(),
                                                            listContext());
    EXPECT_EQ(message.algorithm, DirectTransportCrypto::algorithm);
    EXPECT_EQ(message.context.method, "POST");
    EXPECT_EQ(message.senderEphemeralPublicKey.size(), 64u);
    EXPECT_EQ(message.salt.size(), 16u);
    // An empty body still gives a box that is not empty, which matters because both forms refuse
    // an empty one.
    EXPECT_EQ(message.combinedSealedBox.size(), plaintext.size() + AesGcm::overhead);
    EXPECT_FALSE(message.envelopeVersion || message.macSignature || message.macIdentityKeyID);
    EXPECT_EQ(sealed.open(message), plaintext);

    for (const DirectTransportEnvelopeEncoding encoding :
         {DirectTransportEnvelopeEncoding::json, DirectTransportEnvelopeEncoding::binary}) {
      const Bytes wire = DirectTransportCrypto::encodeEnvelope(message, encoding);
      EXPECT_EQ(DirectTransportCrypto::decodeEnvelope(wire, encoding), message) << encoding.rawValue();
    }
    // This overload takes the encoded bytes and decodes them itself. No encoding is named on
    // either side, so both use the default JSON form.
    EXPECT_EQ(DirectTransportCrypto::open(DirectTransportCrypto::encodeEnvelope(message), sealed.recipientKey,
                                          session(), phone(), mac(), listContext()),
              plaintext);
  }
}

TEST(DirectTransportCrypto, EverySealIsFreshAndTheJsonFormLeavesOutAbsentOptionals) {
  Sealed sealed;
  // Seals the same body with the same arguments, so the differences checked next can come only
  // from fresh random values. The recipient key is passed in its X9.63 form this time.
  const auto again = DirectTransportCrypto::sealMessage(sealed.plaintext, session(), phone(), mac(),
                                                        sealed.recipientKey.publicKey().x963Representation(),
                                                        listContext());
  EXPECT_NE(again.senderEphemeralPublicKey, sealed.message.senderEphemeralPublicKey);
  EXPECT_NE(again.salt, sealed.message.salt);
  // Compares only the first 12 bytes, the AES-GCM nonce. Comparing whole boxes would prove little,
  // since a different key alone already changes the ciphertext.
  EXPECT_NE(Bytes(again.combinedSealedBox.begin(), again.combinedSealedBox.begin() + 12),
            Bytes(sealed.message.combinedSealedBox.begin(), sealed.message.combinedSealedBox.begin() + 12));
  EXPECT_EQ(sealed.open(again), sealed.plaintext);  // sealed to the X9.63 form of the same key

  const std::string json = textOf(DirectTransportCrypto::seal(sealed.plaintext, session(), phone(), mac(),
                                                              sealed.recipientKey.publicKey().rawRepresentation(),
                                                              listContext()));
  // The sequence number is matched together with its value, which pins it as a bare number without
  // quotes or a space after the colon.
  for (const char* key : {"\"algorithm\"", "\"sessionID\"", "\"context\"", "\"sequenceNumber\":7", "\"salt\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key;
  }
  // Searching for the bare names also rules out a member written as null.
  for (const char* key : {"envelopeVersion", "macSignature", "macIdentityKeyID"}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
}

TEST(DirectTransportCrypto, ExtremeSequenceNumbersAreBoundInDecimal) {
  // The larger value, 18446744073709551615, fits neither a signed 64-bit integer nor a double
  // exactly. If the JSON step changed it, the context would no longer match and opening would
  // fail.
  for (const std::uint64_t sequence : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    Sealed sealed;
    const auto context = listContext(sequence);
    const auto message = DirectTransportCrypto::sealMessage(
        sealed.plaintext, session(), phone(), mac(), sealed.recipientKey.publicKey().rawRepresentation(), context);
    const Bytes json = DirectTransportCrypto::encodeEnvelope(message);
    EXPECT_EQ(DirectTransportCrypto::open(json, sealed.recipientKey, session(), phone(), mac(), context),
              sealed.plaintext);
  }
}

// The order shows because the rows from session to recipient also carry wrong values for the
// checks after them. In the session row the sender, recipient and context are wrong too, yet the
// session error must come out.
TEST(DirectTransportCrypto, OpenChecksInOrderAndReportsTheFirstFailure) {
  Sealed sealed;
  const auto wrongKey = P256PrivateKey::generate();
  const auto otherSession = DirectTransportSessionID("session-2");
  const auto otherDevice = DeviceID("intruder");
  const auto laterContext = listContext(8);

  // A row can go wrong in two ways: tamper changes the message, and the expected fields change
  // what the caller asks for.
  struct Case {
    const char* label;
    std::function<void(DirectTransportSealedMessage&)> tamper;
    DirectTransportSessionID expectedSession;
    DeviceID expectedSender;
    DeviceID expectedRecipient;
    DirectTransportMessageContext expectedContext;
    Error expected;
  };
  // Leaves the message intact, for rows where only the expectations differ.
  auto keep = [](DirectTransportSealedMessage&) {};
  // Mismatch errors carry the expected value first and the received one second. Dropping a byte of
  // the ephemeral key makes it unreadable as a key, while another valid point, like a changed
  // salt, leads to a different AES key and so fails authentication. Byte 20 of the box lies in the
  // ciphertext, after the 12-byte nonce. A box of 27 bytes is one short of a nonce and a 16-byte
  // tag, and is still reported as an authentication failure.
  const Case cases[] = {
      // The algorithm comes first, even when the session is wrong as well.
      {"algorithm", [](auto& m) { m.algorithm.back() = '2'; }, otherSession, phone(), mac(), listContext(),
       Error::unsupportedAlgorithm("P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.DirectTransport.v2")},
      {"session", keep, otherSession, otherDevice, otherDevice, laterContext,
       Error::sessionMismatch(otherSession, session())},
      {"sender", keep, session(), otherDevice, otherDevice, laterContext, Error::senderDeviceMismatch(otherDevice, phone())},
      {"recipient", keep, session(), phone(), otherDevice, laterContext,
       Error::recipientDeviceMismatch(otherDevice, mac())},
      {"context", keep, session(), phone(), mac(), laterContext, Error::contextMismatch(laterContext, listContext())},
      {"ephemeral key", [](auto& m) { m.senderEphemeralPublicKey.pop_back(); }, session(), phone(), mac(),
       listContext(), Error::invalidEphemeralPublicKey()},
      {"box", [](auto& m) { m.combinedSealedBox[20] ^= 1; }, session(), phone(), mac(), listContext(),
       Error::authenticationFailed(session())},
      {"salt", [](auto& m) { m.salt[0] ^= 1; }, session(), phone(), mac(), listContext(),
       Error::authenticationFailed(session())},
      {"ephemeral key swapped for another valid point",
       [](auto& m) { m.senderEphemeralPublicKey = P256PrivateKey::generate().publicKey().rawRepresentation(); },
       session(), phone(), mac(), listContext(), Error::authenticationFailed(session())},
      {"box of 27 bytes", [](auto& m) { m.combinedSealedBox.resize(27); }, session(), phone(), mac(), listContext(),
       Error::authenticationFailed(session())},
  };
  for (const auto& c : cases) {
    // Works on a copy, so one row's damage does not carry over into the next.
    auto message = sealed.message;
    c.tamper(message);
    expectTransportError(c.expected, [&] {
      DirectTransportCrypto::open(message, sealed.recipientKey, c.expectedSession, c.expectedSender,
                                  c.expectedRecipient, c.expectedContext);
    }, c.label);
  }
  // A wrong key and a damaged box give the same error, as the failed tag is all that can be
  // observed in both cases.
  expectTransportError(Error::authenticationFailed(session()), [&] {
    DirectTransportCrypto::open(sealed.message, wrongKey, session(), phone(), mac(), listContext());
  }, "wrong key");
}

TEST(DirectTransportCrypto, ErrorTextsNameTheValuesTheyCarry) {
  // The context row builds its received side with asReceived, which keeps the method as "post";
  // the text must show what arrived and not a corrected form of it.
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {Error::unsupportedAlgorithm("X"), "Unsupported direct transport algorithm X"},
      {Error::sessionMismatch(session(), DirectTransportSessionID("s2")),
       "Direct transport session mismatch: expected session-1, got s2"},
      {Error::senderDeviceMismatch(phone(), mac()), "Direct transport sender mismatch: expected phone-1, got mac-1"},
      {Error::recipientDeviceMismatch(mac(), phone()),
       "Direct transport recipient mismatch: expected mac-1, got phone-1"},
      {Error::contextMismatch(listContext(7), DirectTransportMessageContext::asReceived("post", "/a", "b", 8)),
       "Direct transport context mismatch: expected POST /kestrova/v3/list application/json#7, got post /a b#8"},
      {Error::authenticationFailed(session()), "Direct transport authentication failed for session session-1"},
      {Error::missingMacSignature(session()),
       "Direct response for session session-1 is not signed by the computer (envelope v2 required by this pairing)"},
      {Error::invalidMacSignature(session()), "Direct response for session session-1 has an invalid computer signature"},
      {Error::macIdentityKeyMismatch("pinned", "received"),
       "Direct response was signed by computer identity key received, but this pairing pinned pinned; re-pair the device"},
      {Error::malformedEnvelope(), "Malformed direct transport envelope"},
      {Error::invalidRecipientPublicKey(), "Invalid direct transport recipient public key"},
      {Error::invalidEphemeralPublicKey(), "Invalid direct transport ephemeral public key"},
      {Error::invalidMacIdentityPublicKey(), "Pinned computer identity public key is not a valid P-256 key"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
  // Equality covers the carried values as well as the error case. Comparing cases alone would let
  // a test accept an error that names the wrong session.
  EXPECT_FALSE(Error::sessionMismatch(session(), DirectTransportSessionID("a")) ==
               Error::sessionMismatch(session(), DirectTransportSessionID("b")));
}

// Version, signature and key ID are not bound into the seal, so made-up values do not stop a
// message from opening. A successful open therefore says nothing about the signature, which has to
// be checked separately.
TEST(DirectTransportCrypto, OptionalFieldsPlayNoPartInOpening) {
  Sealed sealed;
  auto signedLooking = sealed.message;
  signedLooking.envelopeVersion = 2;
  signedLooking.macSignature = Bytes{1, 2, 3};
  signedLooking.macIdentityKeyID = "0123";
  EXPECT_EQ(sealed.open(signedLooking), sealed.plaintext);
}

TEST(DirectTransportCrypto, CandidateKeysAreTriedInOrderUntilOneAuthenticates) {
  Sealed sealed;
  const auto wrong = P256PrivateKey::generate();
  // The wrong key comes first, so the call succeeds only if a failed authentication moves on to
  // the next key.
  EXPECT_EQ(DirectTransportCrypto::open(sealed.message, std::vector{wrong, sealed.recipientKey}, session(), phone(),
                                        mac(), listContext()),
            sealed.plaintext);
  // An empty list is reported like a list in which every key failed, so callers have one error to
  // handle.
  expectTransportError(Error::authenticationFailed(session()), [&] {
    DirectTransportCrypto::open(sealed.message, std::vector<P256PrivateKey>{}, session(), phone(), mac(),
                                listContext());
  }, "no keys");
  expectTransportError(Error::authenticationFailed(session()), [&] {
    DirectTransportCrypto::open(sealed.message, std::vector{wrong, wrong}, session(), phone(), mac(), listContext());
  }, "every key wrong");
  // A mismatch is thrown on the first key; later keys cannot change the answer.
  const auto otherSession = DirectTransportSessionID("session-2");
  // The session error has to win even though the first key is wrong, which shows that the
  // expectations are compared before the key is used.
  expectTransportError(Error::sessionMismatch(otherSession, session()), [&] {
    DirectTransportCrypto::open(sealed.message, std::vector{wrong, sealed.recipientKey}, otherSession, phone(),
                                mac(), listContext());
  }, "mismatch");
}

TEST(DirectTransportCrypto, RefusesRecipientKeysOfTheWrongShape) {
  const auto key = P256PrivateKey::generate().publicKey();
  Bytes offCurve = key.rawRepresentation();
  // The key keeps its 64-byte length, but the changed Y no longer fits the curve equation for that
  // X. A check of the length alone would accept it.
  offCurve[63] ^= 1;
  // The compressed form describes a valid point and is refused all the same; the raw form and the
  // X9.63 form are the ones shown to work above.
  for (const Bytes& recipient : {Bytes(10, 1), Bytes(63, 1), offCurve, key.compressedRepresentation(), Bytes{}}) {
    expectTransportError(Error::invalidRecipientPublicKey(), [&] {
      DirectTransportCrypto::sealMessage(bytesOf("x"), session(), phone(), mac(), recipient, listContext());
    }, std::to_string(recipient.size()) + " bytes");
  }
}

// Rewrites the JSON form of a sealed message: `edit` changes the parsed object.
Bytes editedJson(const DirectTransportSealedMessage& message, const std::function<void(JsonValue&)>& edit) {
  const JsonFormat format;
  // The same format object is used for encoding and for writing, so the result differs from the
  // normal JSON form only by the edit.
  JsonValue object = encodeJson(message, format);
  edit(object);
  return bytesOf(JsonWriter::write(object, format));
}

// Matches the key exactly at the top level only, and leaves the object as it is when no member has
// that key.
void removeMember(JsonValue& object, std::string_view key) {
  auto& members = object.asObject();
  std::erase_if(members, [&](const JsonMember& member) { return member.key == key; });
}

// The context is a nested object, so a plain set on the outer one would add a new member beside
// it. The value is moved inside the loop, which relies on there being one "context" member; with
// none, nothing changes.
void setContextMember(JsonValue& object, const std::string& key, JsonValue value) {
  for (auto& member : object.asObject()) {
    if (member.key == "context") member.value.set(key, std::move(value));
  }
}

TEST(DirectTransportCrypto, JsonEnvelopesThatCannotBeReadAreMalformed) {
  Sealed sealed;
  const auto& m = sealed.message;
  struct Case { const char* label; Bytes json; };
  // Apart from the first three rows, the input is well-formed JSON with a single member missing,
  // empty, of the wrong type or out of range. Values are not converted: the text "2" is no version
  // and the number 1 is no session ID. A sequence number of -1 has no unsigned form, so it is
  // refused rather than wrapped.
  const Case cases[] = {
      {"not JSON", bytesOf("{\"algorithm\":")},
      {"an array", bytesOf("[]")},
      {"empty body", Bytes{}},
      {"missing salt", editedJson(m, [](JsonValue& o) { removeMember(o, "salt"); })},
      {"salt not base64", editedJson(m, [](JsonValue& o) { o.set("salt", JsonValue::string("***")); })},
      {"empty salt", editedJson(m, [](JsonValue& o) { o.set("salt", JsonValue::string("")); })},
      {"empty box", editedJson(m, [](JsonValue& o) { o.set("combinedSealedBox", JsonValue::string("")); })},
      {"empty algorithm", editedJson(m, [](JsonValue& o) { o.set("algorithm", JsonValue::string("")); })},
      {"empty session", editedJson(m, [](JsonValue& o) { o.set("sessionID", JsonValue::string("")); })},
      {"empty sender", editedJson(m, [](JsonValue& o) { o.set("senderDeviceID", JsonValue::string("")); })},
      {"session a number", editedJson(m, [](JsonValue& o) { o.set("sessionID", JsonValue::integer(1)); })},
      {"path without slash",
       editedJson(m, [](JsonValue& o) { setContextMember(o, "path", JsonValue::string("kestrova/v3/list")); })},
      {"empty method", editedJson(m, [](JsonValue& o) { setContextMember(o, "method", JsonValue::string("")); })},
      {"empty content type",
       editedJson(m, [](JsonValue& o) { setContextMember(o, "contentType", JsonValue::string("")); })},
      {"negative sequence",
       editedJson(m, [](JsonValue& o) { setContextMember(o, "sequenceNumber", JsonValue::integer(-1)); })},
      {"version as text", editedJson(m, [](JsonValue& o) { o.set("envelopeVersion", JsonValue::string("2")); })},
  };
  for (const auto& c : cases) {
    expectTransportError(Error::malformedEnvelope(), [&] { DirectTransportCrypto::decodeEnvelope(c.json); }, c.label);
    // Opening the same bytes must report the decoding error unchanged, not turn it into an
    // authentication failure or a mismatch.
    expectTransportError(Error::malformedEnvelope(), [&] {
      DirectTransportCrypto::open(c.json, sealed.recipientKey, session(), phone(), mac(), listContext());
    }, c.label);
  }
}

// The two forms differ here: the binary decoder refuses a lower-case method as malformed, while
// the JSON decoder keeps it as received. The message is stopped one step later, when its context
// is compared with the expected one.
TEST(DirectTransportCrypto, JsonFormKeepsALowerCaseMethodWhichThenMissesTheExpectedContext) {
  Sealed sealed;
  const Bytes json = editedJson(sealed.message, [](JsonValue& o) { setContextMember(o, "method", JsonValue::string("post")); });
  const auto decoded = DirectTransportCrypto::decodeEnvelope(json);
  EXPECT_EQ(decoded.context.method, "post");
  // The expected context has "POST" and the decoded one "post", with all else equal, so the
  // comparison must respect letter case.
  expectTransportError(Error::contextMismatch(listContext(), decoded.context), [&] { sealed.open(decoded); });
}

}  // namespace direct_transport_crypto_test
}  // namespace kestrova
