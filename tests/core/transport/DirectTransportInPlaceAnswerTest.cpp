// The sealed answer's road without copies: sealed and hashed in one pass, encoded as header and box,
// decoded where it lies and opened into reused buffers. Each must give exactly what the plain calls
// give.

#include <gtest/gtest.h>

#include <algorithm>

#include "TransportTestSupport.h"
#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Sha256.h"

namespace kestrova {
namespace direct_transport_in_place_answer_test {

using transport_test::mac;
using transport_test::phone;
using transport_test::session;

// Used for sealing and for opening alike. Its method, path and number 9 are the ones binding()
// carries, so change both together.
const DirectTransportMessageContext context{"GET", "/kestrova/v1/files/a/content", "application/octet-stream", 9};

// Built anew for each call from the same values: the binding an answer is signed with equals the
// one it is later opened with.
DirectTransportRequestBinding binding() {
  return DirectTransportRequestBinding("GET", "/kestrova/v1/files/a/content", 9, {}, {{"range", "bytes=0-9"}}, session(),
                                       phone(), mac());
}

// A plaintext of `size` bytes sealed to `phoneKey`'s agreement key and signed, its box hashed as it
// was sealed.
DirectTransportSealedMessage signedAnswer(std::size_t size, ByteView phoneKey, const P256PrivateKey& macIdentity,
                                          const DirectTransportResponseMetadata& metadata) {
  // The size is all that varies between answers; the contents follow from the index, so a wrong
  // offset or length shows up in the comparison.
  Bytes plaintext(size);
  for (std::size_t index = 0; index < size; ++index) plaintext[index] = static_cast<std::uint8_t>(index * 7);
  Sha256 boxHash;
  // The answer travels from mac to phone, so mac() stands as the sender here. phoneKey is the
  // stored private key, from which the agreement public key is derived first; sealing feeds
  // boxHash as a side result.
  auto message = DirectTransportCrypto::sealMessage(
      plaintext, session(), mac(), phone(), DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phoneKey),
      context, &boxHash);
  // Finished once and kept, because both the check and the signature need the digest.
  const auto digest = boxHash.finish();
  EXPECT_EQ(digest, Sha256::hash(message.combinedSealedBox)) << "the hash taken while sealing is the box's";
  // Signing works on the message itself, so it has to come before the message is encoded.
  DirectTransportResponseAuth::sign(message, digest, binding(), metadata, macIdentity);
  return message;
}

TEST(DirectTransportInPlaceAnswer, OpensIntoReusedBuffersWhatTheWholeCallsOpen) {
  const P256PrivateKey macIdentity = P256PrivateKey::generate();
  const Bytes phoneKey = P256PrivateKey::generate().rawRepresentation();
  const DirectTransportResponseMetadata metadata{206, "bytes 0-9/100", "\"e\""};
  // The config joins both sides' keys: the phone's stored private key to open the box, and the
  // public half of macIdentity, whose private half signs the answers.
  const DirectLanEncryptedTransportConfig config(session(), phone(), mac(), phoneKey, std::nullopt,
                                                 macIdentity.publicKey().rawRepresentation());
  // Buffers kept from a larger answer before: left-over bytes must neither show nor matter.
  Bytes body(3 << 20, 0xee);
  Bytes plaintext(3 << 20, 0xee);
  // The sizes fall from 1,048,576 to 70,001 to 1, so from the second size on the plaintext buffer
  // has held a longer answer. A call that wrote the new bytes without shortening the buffer would
  // fail the comparison.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{70001}, std::size_t{1}}) {
    for (const DirectTransportEnvelopeEncoding encoding :
         {DirectTransportEnvelopeEncoding::binary, DirectTransportEnvelopeEncoding::json}) {
      const auto message = signedAnswer(size, phoneKey, macIdentity, metadata);
      const Bytes envelope = DirectTransportCrypto::encodeEnvelope(message, encoding);
      // The reference result, taken from the call that returns a new buffer.
      const Bytes expected =
          DirectTransportResponseAuth::openResponse(envelope, metadata, binding(), context, config, encoding);
      // The body is filled by copying, since the call below empties it. Even the JSON form of the
      // largest answer, about 1.4 million characters, fits the 3 MiB the body starts with.
      body.assign(envelope.begin(), envelope.end());
      DirectTransportResponseAuth::openResponseInto(body, metadata, binding(), context, config, encoding, plaintext);
      EXPECT_EQ(plaintext, expected) << size << " " << encoding.rawValue();
      EXPECT_TRUE(body.empty());
    }
  }

  // A changed box opens neither way, and the body's buffer still comes back.
  auto message = signedAnswer(1000, phoneKey, macIdentity, metadata);
  Bytes envelope = DirectTransportCrypto::encodeEnvelope(message, DirectTransportEnvelopeEncoding::binary);
  // The box ends the binary form, so flipping one bit of the last byte changes the box and leaves
  // the header readable.
  envelope.back() ^= 0x01;
  body = envelope;
  EXPECT_THROW(DirectTransportResponseAuth::openResponseInto(body, metadata, binding(), context, config,
                                                             DirectTransportEnvelopeEncoding::binary, plaintext),
               DirectTransportCryptoError);
  EXPECT_TRUE(body.empty());
  // Empty but with its capacity kept: the caller can fill the same buffer with the next answer,
  // even after a refusal.
  EXPECT_GE(body.capacity(), envelope.size());
}

TEST(DirectTransportInPlaceAnswer, ABinaryAnswerOpensWhereItLiesAsTheWholeCallOpensIt) {
  const P256PrivateKey macIdentity = P256PrivateKey::generate();
  const P256PrivateKey phoneKey = P256PrivateKey::generate();
  const Bytes phoneRaw = phoneKey.rawRepresentation();
  const DirectTransportResponseMetadata metadata{206, "bytes 0-9/100", "\"e\""};
  const DirectLanEncryptedTransportConfig config(session(), phone(), mac(), phoneRaw, std::nullopt,
                                                 macIdentity.publicKey().rawRepresentation());
  // Works on its own copy of the envelope, because opening writes into the body. The result is a
  // view into that copy, which ends with the lambda, so the bytes are copied out before returning.
  const auto inPlace = [&](const Bytes& envelope) {
    Bytes body = envelope;
    const ByteView opened =
        DirectTransportResponseAuth::openBinaryResponseInPlace(body, metadata, binding(), context, config);
    // Both ends are checked: a view that starts inside the body could still run past it.
    EXPECT_TRUE(opened.data() >= body.data() && opened.data() + opened.size() <= body.data() + body.size())
        << "the plaintext lies in the body";
    return Bytes(opened.begin(), opened.end());
  };
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{70001}, std::size_t{1}}) {
    const Bytes envelope = DirectTransportCrypto::encodeEnvelope(signedAnswer(size, phoneRaw, macIdentity, metadata),
                                                                 DirectTransportEnvelopeEncoding::binary);
    EXPECT_EQ(inPlace(envelope), DirectTransportResponseAuth::openResponse(envelope, metadata, binding(), context, config,
                                                                           DirectTransportEnvelopeEncoding::binary))
        << size;
  }

  // Sealed to the stored key itself, the second key tried: the first key's failed attempt must leave
  // the box as it was.
  Bytes plaintext = bytesOf("sealed to the stored key");
  Sha256 boxHash;
  // This seals to the public half of the stored key, not to the agreement key derived from it.
  // responseKeyCandidates lists the derived key first, so opening succeeds only on the second
  // attempt.
  auto message = DirectTransportCrypto::sealMessage(plaintext, session(), mac(), phone(),
                                                    phoneKey.publicKey().rawRepresentation(), context, &boxHash);
  DirectTransportResponseAuth::sign(message, boxHash.finish(), binding(), metadata, macIdentity);
  EXPECT_EQ(inPlace(DirectTransportCrypto::encodeEnvelope(message, DirectTransportEnvelopeEncoding::binary)), plaintext);

  // A changed box or a changed signed fact opens not at all.
  Bytes changedBox = DirectTransportCrypto::encodeEnvelope(message, DirectTransportEnvelopeEncoding::binary);
  changedBox.back() ^= 0x01;
  EXPECT_THROW(inPlace(changedBox), DirectTransportCryptoError);
  Bytes body = DirectTransportCrypto::encodeEnvelope(message, DirectTransportEnvelopeEncoding::binary);
  // The envelope is intact here; only the metadata differs from what was signed, with a total of
  // 101 instead of 100. The refusal therefore comes from the signed facts and not from the box.
  EXPECT_THROW(DirectTransportResponseAuth::openBinaryResponseInPlace(
                   body, DirectTransportResponseMetadata{206, "bytes 0-9/101", "\"e\""}, binding(), context, config),
               DirectTransportCryptoError);
}

TEST(DirectTransportInPlaceAnswer, BinaryFormInPartsAndDecodedWhereItLies) {
  auto message = DirectTransportCrypto::sealMessage(bytesOf("window"), session(), mac(), phone(),
                                                    P256PrivateKey::generate().publicKey().rawRepresentation(), context);
  // Set by hand so that the header carries its optional fields too. The three signature bytes need
  // not verify, as this test only encodes and decodes.
  message.envelopeVersion = 2;
  message.macSignature = Bytes{1, 2, 3};
  message.macIdentityKeyID = "key";
  const Bytes whole = DirectTransportBinaryEnvelope::encode(message);
  Bytes parts = DirectTransportBinaryEnvelope::encodeHeader(message);
  parts.insert(parts.end(), message.combinedSealedBox.begin(), message.combinedSealedBox.end());
  // A sender may thus write the header and then the box from where it lies, without joining them
  // first.
  EXPECT_EQ(parts, whole);

  Bytes taken = whole;
  EXPECT_EQ(DirectTransportBinaryEnvelope::decodeTakingOver(taken), message);
  // On success the input is used up; the caller must not expect the envelope to be there still.
  EXPECT_TRUE(taken.empty());

  ByteView box;
  auto header = DirectTransportBinaryEnvelope::decodeLeavingBox(whole, box);
  EXPECT_TRUE(header.combinedSealedBox.empty());
  // The view points at the tail of the input itself. For the six bytes of "window" the box has 12
  // + 6 + 16 = 34 bytes, so it starts 34 before the end. The view is good only as long as the
  // input lives unchanged.
  EXPECT_EQ(box.data(), whole.data() + (whole.size() - message.combinedSealedBox.size()));
  EXPECT_TRUE(std::equal(box.begin(), box.end(), message.combinedSealedBox.begin(), message.combinedSealedBox.end()));
  // With the box put back, one comparison covers the remaining fields.
  header.combinedSealedBox = message.combinedSealedBox;
  EXPECT_EQ(header, message);

  // Refused input is left as it was.
  Bytes truncated(whole.begin(), whole.end() - 1);
  const Bytes before = truncated;
  EXPECT_THROW(DirectTransportBinaryEnvelope::decodeTakingOver(truncated), DirectTransportCryptoError);
  // Taking over must not begin before the input is accepted, or a caller could not fall back on
  // the bytes it passed in.
  EXPECT_EQ(truncated, before);
}

TEST(DirectTransportInPlaceAnswer, KeysOfTwoPairingsStayApart) {
  const Bytes first = P256PrivateKey::generate().rawRepresentation();
  const Bytes second = P256PrivateKey::generate().rawRepresentation();
  // The second round asks for each key again after the other was used, so a result remembered for
  // the wrong key would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& raw : {first, second}) {
      const auto candidates = DirectTransportClientKeys::responseKeyCandidates(raw);
      ASSERT_EQ(candidates.size(), 2u);
      // Order matters to callers: the derived agreement key comes first and the stored key second.
      EXPECT_EQ(candidates[1].rawRepresentation(), raw);
      EXPECT_EQ(candidates[0].rawRepresentation(), DirectTransportClientKeys::agreementPrivateKey(raw).rawRepresentation());
      EXPECT_EQ(DirectTransportClientKeys::signingPrivateKey(raw).rawRepresentation(), raw);
    }
  }
  EXPECT_THROW(DirectTransportClientKeys::signingPrivateKey(Bytes(32, 0)), std::exception);
}

}  // namespace direct_transport_in_place_answer_test
}  // namespace kestrova
