/*
 * Pins the binary form of a sealed message byte by byte and checks that malformed input is refused
 * with one kind of error. A small message and a hand-written table of its fields in hex serve as
 * the reference; the tests join the table into bytes, swap single fields in it, or compare it with
 * the encoder's output. Later tests bound the size the envelope adds, feed randomly damaged
 * envelopes in both binary and JSON form to the decoder, and check how content types and header
 * values select a form.
 */
#include <gtest/gtest.h>

#include <random>

#include "TransportTestSupport.h"
#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportCrypto.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_transport_binary_envelope_test {

using namespace transport_test;
using Error = DirectTransportCryptoError;

// Uses very short values so that the hex table stays readable, and sets none of the optional
// fields, which makes the expected flags byte 0x00. The sequence number has eight different bytes,
// so a wrong byte order would show.
DirectTransportSealedMessage smallMessage() {
  return DirectTransportSealedMessage("A", DirectTransportSessionID("s"), DeviceID("p"), DeviceID("m"),
                                      DirectTransportMessageContext("GET", "/x", "t", 0x0102030405060708),
                                      Bytes{0xaa}, Bytes{0xbb}, Bytes{0x01, 0x02, 0x03});
}

// Sets all three optional fields, hence flags 0x07 in the table below.
DirectTransportSealedMessage signedSmallMessage() {
  auto message = smallMessage();
  message.envelopeVersion = 2;
  message.macSignature = Bytes{0xcc, 0xdd};
  message.macIdentityKeyID = "k";
  return message;
}

// The signed small message, field by field, in the byte layout peers rely on.
struct Piece { const char* field; std::string hex; };
// Texts and short byte fields carry a two-byte big-endian length: "GET" becomes 0003 and then
// 474554. The sequence number (8 bytes) and the version (4 bytes) have a fixed width and no
// length, and the box has an 8-byte length of its own. The order matters beyond the layout,
// because the empty-box check picks pieces by index.
std::vector<Piece> signedSmallPieces() {
  return {
      {"magic", "4b564245"}, {"format", "01"}, {"flags", "07"},
      {"algorithm", "000141"}, {"session", "000173"}, {"sender", "000170"}, {"recipient", "00016d"},
      {"method", "0003474554"}, {"path", "00022f78"}, {"contentType", "000174"},
      {"sequence", "0102030405060708"}, {"ephemeralKey", "0001aa"}, {"salt", "0001bb"},
      {"envelopeVersion", "00000002"}, {"signature", "0002ccdd"}, {"keyID", "00016b"},
      {"boxLength", "0000000000000003"}, {"box", "010203"},
  };
}

Bytes join(const std::vector<Piece>& pieces) {
  std::string hex;
  for (const auto& piece : pieces) hex += piece.hex;
  // The decoded result is used without a check, so the pieces together must form valid hex with an
  // even number of digits.
  return *Hex::decode(hex);
}

// Replaces one field and leaves its neighbours alone, so a replacement must bring its own length
// prefix; a wrong prefix is how several cases are made. The name has to match a piece exactly, or
// the result is simply the valid envelope. The replacement is moved into place, which relies on
// field names being unique.
Bytes withPiece(std::string_view field, std::string replacement) {
  auto pieces = signedSmallPieces();
  for (auto& piece : pieces) {
    if (piece.field == field) piece.hex = std::move(replacement);
  }
  return join(pieces);
}

TEST(DirectTransportBinaryEnvelope, WritesTheDocumentedLayout) {
  // Both directions are compared with hand-written bytes. A round trip alone would miss a mistake
  // made the same way in encoding and decoding.
  EXPECT_EQ(Hex::encode(DirectTransportBinaryEnvelope::encode(signedSmallMessage())),
            Hex::encode(join(signedSmallPieces())));
  EXPECT_EQ(DirectTransportBinaryEnvelope::decode(join(signedSmallPieces())), signedSmallMessage());
}

TEST(DirectTransportBinaryEnvelope, RoundTripsEachCombinationOfOptionalFields) {
  auto versionZero = smallMessage();
  // A version of 0 is still a present version and must set its flag, so presence cannot be judged
  // by the value. The same goes for the empty signature and key ID below.
  versionZero.envelopeVersion = 0;
  auto emptySignature = smallMessage();
  emptySignature.macSignature = Bytes{};
  emptySignature.macIdentityKeyID = "";
  auto largestVersion = signedSmallMessage();
  // 4294967295 is 2^32 - 1, the most that the four version bytes can hold.
  largestVersion.envelopeVersion = 4294967295;

  // Flag 0x01 marks the version; the signature and the key ID together account for 0x06.
  struct Case { const char* label; DirectTransportSealedMessage message; std::uint8_t flags; };
  const Case cases[] = {
      {"version 1", smallMessage(), 0x00},
      {"signed", signedSmallMessage(), 0x07},
      {"version 0", versionZero, 0x01},
      {"empty signature and key ID are present", emptySignature, 0x06},
      {"largest version", largestVersion, 0x07},
  };
  for (const auto& c : cases) {
    const Bytes wire = DirectTransportBinaryEnvelope::encode(c.message);
    // The flags byte follows four bytes of magic and one of format, hence index 5.
    EXPECT_EQ(wire[5], c.flags) << c.label;
    EXPECT_EQ(DirectTransportBinaryEnvelope::decode(wire), c.message) << c.label;
  }
}

TEST(DirectTransportBinaryEnvelope, ShortFieldsHoldAtMost65535Bytes) {
  struct Case { const char* label; std::function<void(DirectTransportSealedMessage&, std::size_t)> setLength; };
  // The limit comes from the two-byte length, whose largest value is 0xffff, or 65535. In the path
  // row the leading slash counts towards n, so only n - 1 letters follow it.
  const Case cases[] = {
      {"path", [](auto& m, std::size_t n) { m.context.path = "/" + std::string(n - 1, 'p'); }},
      {"session", [](auto& m, std::size_t n) { m.sessionID = DirectTransportSessionID(std::string(n, 's')); }},
      {"ephemeral key", [](auto& m, std::size_t n) { m.senderEphemeralPublicKey = Bytes(n, 1); }},
      {"salt", [](auto& m, std::size_t n) { m.salt = Bytes(n, 2); }},
      {"signature", [](auto& m, std::size_t n) { m.macSignature = Bytes(n, 3); }},
      {"key ID", [](auto& m, std::size_t n) { m.macIdentityKeyID = std::string(n, 'k'); }},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh message, so only the field under test is long and a refusal can
    // be put down to it.
    auto fits = signedSmallMessage();
    c.setLength(fits, 65535);
    EXPECT_EQ(DirectTransportBinaryEnvelope::decode(DirectTransportBinaryEnvelope::encode(fits)), fits) << c.label;
    auto tooLong = signedSmallMessage();
    c.setLength(tooLong, 65536);
    expectTransportError(Error::malformedEnvelope(), [&] { DirectTransportBinaryEnvelope::encode(tooLong); }, c.label);
  }
  // The version field of the message is wider than its four bytes on the wire. Values outside that
  // range must be refused, not cut down: 4294967296 reduced to 32 bits would be written as 0.
  for (const std::int64_t version : {std::int64_t{-1}, std::int64_t{4294967296}}) {
    auto message = signedSmallMessage();
    message.envelopeVersion = version;
    expectTransportError(Error::malformedEnvelope(), [&] { DirectTransportBinaryEnvelope::encode(message); },
                         std::to_string(version));
  }
}

// Nearly all the cases change one thing in an otherwise valid envelope, so each refusal points to
// one rule. Lengths have to match the buffer exactly: bytes left over are as wrong as bytes that
// are missing.
TEST(DirectTransportBinaryEnvelope, RefusesAnythingButOneCompleteWellFormedEnvelope) {
  const Bytes valid = join(signedSmallPieces());
  struct Case { const char* label; Bytes bytes; };
  // Eight bytes are the 6-byte header and the algorithm's length, with its one byte of text gone.
  // A box length of all ff bytes would wrap round if added to an offset in 64 bits. In the sender
  // rows, c3 lacks a continuation byte, c0af spells a slash in two bytes and eda080 encodes
  // U+D800. With the key ID piece removed while its flag stays set, the first two bytes of the box
  // length are read as an empty key ID, and the box length then comes out as 196866 with one byte
  // left.
  const Case cases[] = {
      {"empty", Bytes{}},
      {"3 bytes", Bytes(valid.begin(), valid.begin() + 3)},
      {"header only", Bytes(valid.begin(), valid.begin() + 6)},
      {"wrong magic", withPiece("magic", "4b564246")},
      {"format version 2", withPiece("format", "02")},
      {"flags 0x08", withPiece("flags", "08")},
      {"flags 0x0f", withPiece("flags", "0f")},
      {"flags 0x80", withPiece("flags", "80")},
      {"text cut inside its bytes", Bytes(valid.begin(), valid.begin() + 8)},
      {"session length runs past everything", withPiece("session", "ffff73")},
      {"invalid UTF-8", withPiece("sender", "0002c328")},
      {"overlong UTF-8", withPiece("sender", "0002c0af")},
      {"UTF-16 surrogate", withPiece("sender", "0003eda080")},
      {"one byte after the box", withPiece("box", "01020304")},
      {"one byte short of the box", withPiece("box", "0102")},
      {"box length 0 with bytes left", withPiece("boxLength", "0000000000000000")},
      {"box length huge", withPiece("boxLength", "ffffffffffffffff")},
      {"empty algorithm", withPiece("algorithm", "0000")},
      {"empty session ID", withPiece("session", "0000")},
      {"empty sender", withPiece("sender", "0000")},
      {"empty recipient", withPiece("recipient", "0000")},
      {"empty method", withPiece("method", "0000")},
      {"lower-case method", withPiece("method", "0004706f7374")},
      {"path without slash", withPiece("path", "00017a")},
      {"empty path", withPiece("path", "0000")},
      {"empty content type", withPiece("contentType", "0000")},
      {"empty ephemeral key", withPiece("ephemeralKey", "0000")},
      {"empty salt", withPiece("salt", "0000")},
      {"flagged key ID missing", withPiece("keyID", "")},
  };
  for (const auto& c : cases) {
    expectTransportError(Error::malformedEnvelope(), [&] { DirectTransportBinaryEnvelope::decode(c.bytes); }, c.label);
  }
  // An empty box ends the buffer correctly but is still refused.
  auto pieces = signedSmallPieces();
  // Pieces 16 and 17 are boxLength and box. Both change together, so that the lengths agree and
  // only the rule against an empty box can refuse the result.
  pieces[16].hex = "0000000000000000";
  pieces[17].hex = "";
  expectTransportError(Error::malformedEnvelope(), [&] { DirectTransportBinaryEnvelope::decode(join(pieces)); },
                       "empty box");
}

TEST(DirectTransportBinaryEnvelope, OverheadAllowanceIsThePathPlus1024) {
  EXPECT_EQ(DirectTransportBinaryEnvelope::maximumOverheadBytes(0), 1024u);
  EXPECT_EQ(DirectTransportBinaryEnvelope::maximumOverheadBytes(17), 1041u);
  // A real envelope with a signed answer's fields fits the allowance.
  auto message = DirectTransportCrypto::sealMessage(Bytes(100, 1), session(), mac(), phone(),
                                                    P256PrivateKey::generate().publicKey().rawRepresentation(),
                                                    listContext());
  message.envelopeVersion = 2;
  message.macSignature = Bytes(72, 1);
  message.macIdentityKeyID = std::string(32, 'a');
  // Subtracting the 100 plaintext bytes leaves all that was added, including what encryption adds
  // inside the box, and not just the fields around it.
  EXPECT_LE(DirectTransportBinaryEnvelope::encode(message).size() - 100,
            DirectTransportBinaryEnvelope::maximumOverheadBytes(message.context.path.size()));
}

// Hostile bytes must give malformedEnvelope (or a message that then fails to open), never a crash,
// an overread or another exception type. The sanitizer build checks the memory side.
TEST(DirectTransportEnvelopeDecoding, SurvivesRandomMutationsOfValidEnvelopes) {
  const auto recipient = P256PrivateKey::generate();
  auto message = DirectTransportCrypto::sealMessage(bytesOf("a body of some length"), session(), phone(), mac(),
                                                    recipient.publicKey().rawRepresentation(), listContext());
  // The optional fields are filled in so that edits can land in them and in their lengths too.
  message.envelopeVersion = 2;
  message.macSignature = Bytes(70, 9);
  message.macIdentityKeyID = "0123456789abcdef0123456789abcdef";

  // A fixed seed makes a failing run repeatable with the same standard library; the distributions
  // used below may give other values with another one.
  std::mt19937 random(20240501);
  // Returns 0 to bound - 1. The bound must not be 0, since bound - 1 would wrap to the largest
  // size.
  auto below = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random); };
  int decoded = 0;
  for (const DirectTransportEnvelopeEncoding encoding :
       {DirectTransportEnvelopeEncoding::binary, DirectTransportEnvelopeEncoding::json}) {
    const Bytes valid = DirectTransportCrypto::encodeEnvelope(message, encoding);
    for (int round = 0; round < 2500; ++round) {
      Bytes mutated = valid;
      const int edits = 1 + static_cast<int>(below(3));
      for (int edit = 0; edit < edits; ++edit) {
        // The XOR value runs from 1 to 255, so that edit always changes a byte. Truncation may
        // leave nothing at all, and an insertion may land after the last byte.
        switch (below(5)) {
          case 0: mutated[below(mutated.size())] ^= static_cast<std::uint8_t>(1 + below(255)); break;
          case 1: mutated.resize(below(mutated.size() + 1)); break;
          case 2: mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(below(mutated.size() + 1)),
                                 static_cast<std::uint8_t>(below(256))); break;
          case 3: mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(below(mutated.size()))); break;
          default: mutated[below(mutated.size())] = 0xff; break;
        }
        // Truncating or erasing can empty the buffer, and the next edit needs at least one byte to
        // index, so a zero byte is put back.
        if (mutated.empty()) mutated.push_back(0);
      }
      try {
        const auto result = DirectTransportCrypto::decodeEnvelope(mutated, encoding);
        ++decoded;
        // Opening may fail with any error case of the transport, or succeed when the edit touched
        // nothing that opening checks. Another exception type is not caught here and fails the
        // test.
        try {
          DirectTransportCrypto::open(result, recipient, session(), phone(), mac(), listContext());
        } catch (const DirectTransportCryptoError&) {
        }
      } catch (const DirectTransportCryptoError& error) {
        // Decoding has a narrower contract than opening: damaged bytes may give only this case.
        ASSERT_EQ(error.errorCase(), DirectTransportCryptoError::Case::malformedEnvelope);
      }
    }
  }
  // Without this check, a decoder that refused everything would pass the loop.
  EXPECT_GT(decoded, 0);  // some mutations (in a box byte, say) still decode and must fail later
}

TEST(DirectTransportEnvelopeEncoding, ReadsTheFormFromContentTypeAndTheAnswerHeader) {
  using Encoding = DirectTransportEnvelopeEncoding;
  struct Case { std::optional<std::string_view> contentType; std::optional<Encoding> expected; };
  // Letter case, blanks around the type and parameters after a semicolon do not matter. Empty
  // parts between semicolons are skipped, so a leading semicolon still leads to the type, but a
  // part holding one space counts as the first part and matches nothing.
  const Case cases[] = {
      {"application/vnd.kestrova.envelope+binary", Encoding::binary},
      {"Application/VND.Kestrova.Envelope+Binary; charset=binary", Encoding::binary},
      {";application/vnd.kestrova.envelope+binary", Encoding::binary},
      {" \tapplication/vnd.kestrova.direct-envelope+json ", Encoding::json},
      {"APPLICATION/VND.KESTROVA.DIRECT-ENVELOPE+JSON", Encoding::json},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {";;", std::nullopt},
      {"application/json", std::nullopt},
      {"application/vnd.kestrova.envelope+binaryx", std::nullopt},
      {" ;application/vnd.kestrova.envelope+binary", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = Encoding::fromContentType(c.contentType);
    EXPECT_EQ(found.has_value(), c.expected.has_value()) << c.contentType.value_or("(absent)");
    // A row where only one side has a value was already reported by the line above. Rows that
    // expect a form all have a content type, so it can be dereferenced here.
    if (found && c.expected) {
      EXPECT_EQ(Encoding::Value(*found), Encoding::Value(*c.expected)) << *c.contentType;
    }
  }

  // The answer header ignores case and outer blanks, and falls back to JSON when it is unknown or
  // absent, where a content type would give nothing.
  EXPECT_EQ(Encoding::forAnswer(" Binary\t"), Encoding::binary);
  EXPECT_EQ(Encoding::forAnswer("json"), Encoding::json);
  EXPECT_EQ(Encoding::forAnswer("binary2"), Encoding::json);
  EXPECT_EQ(Encoding::forAnswer(std::nullopt), Encoding::json);

  EXPECT_EQ(Encoding::fromRawValue("binary"), Encoding::binary);
  EXPECT_EQ(Encoding::fromRawValue("json"), Encoding::json);
  // The raw value has to match exactly, including its case, unlike the header value above.
  EXPECT_EQ(Encoding::fromRawValue("Binary"), std::nullopt);
  EXPECT_EQ(Encoding(Encoding::binary).contentType(), "application/vnd.kestrova.envelope+binary");
  EXPECT_EQ(Encoding(Encoding::json).contentType(), "application/vnd.kestrova.direct-envelope+json");
}

}  // namespace direct_transport_binary_envelope_test
}  // namespace kestrova
