/*
 * Checks the compact binary invitation and its prefixed base64url text in both directions, then
 * the endpoint lists built around it. The fixed invitation is compared with a text worked out
 * independently, so encoder and decoder cannot agree on a shared mistake. Layout writes the same
 * binary form by hand, which lets the decoder be fed inputs the encoder would refuse. Decoding
 * checks the form, and validate then takes the current time to judge expiry. The remaining tests
 * cover values the encoder must reject, short reads, and the order in which endpoints are tried.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "PairingTestSupport.h"
#include "core/pairing/DirectPairingBinaryReader.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_pairing_invitation_test {

using namespace pairing_test;
using Error = DirectPairingInvitationError;

// Worked out apart from our encoder (python's `cryptography` for the compressed points): the
// fixed invitation in its text form.
const std::string kGoldenText =
    "kestrova-pairing-v2:S1ZQAmVT81igoaKjpKWmp6ipqqusra6vEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8CUVw9brnjlrkE0_"
    "7Kf1T9zQzB6Ze_N13KUVrQpsO0A18DHxQBRr-xslH4T03b4NTNz9d6_ZhKlSDjV5QCH4MSu54IbWFjLTdGM0ESU3R1ZGlvIE1hYyDigJQgQWRhAg"
    "EZaHR0cHM6Ly8xOTIuMTY4LjEuMjA6ODQ0MwIkaHR0cHM6Ly9tYWMuZXhhbXBsZS5uZXQ6NDQzL2tlc3Ryb3Zh";

TEST(PairingInvitation, GoldenTextRoundTrips) {
  const DirectPairingInvitation invitation = fixedInvitation();
  EXPECT_EQ(invitation.encodedString(), kGoldenText);
  EXPECT_EQ(invitation.encodedBinary().size(), 216u);

  const DirectPairingInvitation decoded = DirectPairingInvitation::decode(kGoldenText);
  EXPECT_EQ(decoded, invitation);
  // The binary form carries compressed 33-byte points, but the decoded field holds the 64 raw
  // bytes of both coordinates. Decoding therefore has to work out the second coordinate, and fails
  // if there is none.
  EXPECT_EQ(Hex::encode(decoded.macAgreementPublicKey),
            "515c3d6eb9e396b904d3feca7f54fdcd0cc1e997bf375dca515ad0a6c3b4035f"
            "4536be3a50f318fbf9a5475902a221502bef0d57e08c53b2cc0a56f17d9f9354");
  EXPECT_EQ(decoded.tlsCertificateSHA256Hex(), "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
  EXPECT_EQ(decoded.expiresAt, dates::fromWholeSeconds(kExpiresAt));
}

TEST(PairingInvitation, ConstructionCutsTheNameAndDropsFractionsOfASecond) {
  // 63 letters and a two-byte letter make 65 bytes, one over the limit of 64, so the whole last
  // letter goes. The 999 milliseconds must go as well: the binary form has whole seconds only, and
  // the round trip below would otherwise not be equal.
  auto invitation = DirectPairingInvitation(DeviceID("mac"), std::string(63, 'n') + "\u00e9", fixedInvitation().endpoints,
                                            fixedPin(), macAgreementKey().publicKey().rawRepresentation(),
                                            macIdentityKey().publicKey().rawRepresentation(), fixedCode(),
                                            dates::fromWholeSeconds(kExpiresAt) + std::chrono::milliseconds(999));
  EXPECT_EQ(invitation.macDisplayName, std::string(63, 'n'));
  EXPECT_EQ(invitation.expiresAt, dates::fromWholeSeconds(kExpiresAt));
  EXPECT_EQ(DirectPairingInvitation::decode(invitation.encodedString()), invitation);
}

TEST(PairingInvitation, TruncationNeverSplitsACharacter) {
  struct Case { std::string text; std::size_t limit; std::string expected; };
  // Limits count bytes, but the cut falls between whole visible characters. An "e" with its accent
  // is 3 bytes, so of two such pairs only one fits in 4. The emoji sequence is 4 + 3 + 4 = 11
  // bytes and does not fit in 10; the "!" after it would fit, but cutting stops at the first
  // character that does not.
  const Case cases[] = {
      {std::string(70, 'a'), 64, std::string(64, 'a')},
      {"short", 64, "short"},
      {"ab\u00e9", 3, "ab"},                   // a two-byte letter that does not fit whole
      {"e\u0301e\u0301", 4, "e\u0301"},        // a letter with its combining accent is one character
      {"\U0001F469\u200D\U0001F4BB!", 10, ""},  // one eleven-byte emoji sequence
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectPairingInvitation::truncatedUTF8(c.text, c.limit), c.expected) << c.text;
}

// The binary form written field by field, so each refusal below changes one thing.
struct Layout {
  // The defaults make a form the decoder accepts, so a test that changes one field knows what
  // caused the refusal.
  std::uint8_t version = 2;
  std::string deviceID = "mac-7F3A";
  std::string name = "Studio computer";
  std::optional<std::uint8_t> count;  // default: the number of endpoints
  std::vector<std::pair<std::uint8_t, std::string>> endpoints = {{1, "https://192.168.1.20:8443"}};
  Bytes agreementKey = macAgreementKey().publicKey().compressedRepresentation();
  int trailing = 0;  // > 0: extra bytes; < 0: bytes cut off the end

  Bytes bytes() const {
    Bytes out = bytesOf("KVP");
    out.push_back(version);
    // Expiry goes out as four bytes, highest first. With the 3 letters, the version, the 16-byte
    // code, the 32-byte pin and two 33-byte keys, the fixed part is 3 + 1 + 4 + 16 + 32 + 66 = 122
    // bytes; the parts after it have lengths of their own.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(kExpiresAt >> shift));
    const Bytes code = fixedCode(), pin = fixedPin(), identity = macIdentityKey().publicKey().compressedRepresentation();
    for (const Bytes* part : {&code, &pin, &agreementKey, &identity}) out.insert(out.end(), part->begin(), part->end());
    auto text = [&](const std::string& value) {
      // One byte holds the length, so a value must stay below 256 bytes or the prefix would wrap.
      // The longest one used here is 201.
      out.push_back(static_cast<std::uint8_t>(value.size()));
      out.insert(out.end(), value.begin(), value.end());
    };
    text(deviceID);
    text(name);
    // Setting count by hand lets it disagree with the endpoints that follow, which is how a form
    // that promises too much is made.
    out.push_back(count.value_or(static_cast<std::uint8_t>(endpoints.size())));
    for (const auto& [kind, url] : endpoints) {
      out.push_back(kind);
      text(url);
    }
    if (trailing > 0) out.insert(out.end(), static_cast<std::size_t>(trailing), 0x00);
    if (trailing < 0) out.resize(out.size() - static_cast<std::size_t>(-trailing));
    return out;
  }
  std::string text() const { return "kestrova-pairing-v2:" + Base64::encodeURL(bytes()); }
};

// Applies one edit to a valid layout and returns its text form, prefix included.
template <class Change>
std::string with(Change change) {
  Layout layout;
  change(layout);
  return layout.text();
}

// The fixed start is 24 bytes, so length must be at least 24 or the unsigned subtraction wraps.
// For 200 it adds 176 letters.
std::string urlOfLength(std::size_t length) {
  std::string url = "https://mac.example.net/";
  return url + std::string(length - url.size(), 'p');
}

TEST(PairingInvitation, DecodingAcceptsAndRefusesAsTheFormRequires) {
  const std::string valid = Layout().text();
  const Date expiry = dates::fromWholeSeconds(kExpiresAt);
  const std::vector<std::pair<std::uint8_t, std::string>> nine(9, {1, "https://192.168.1.20:8443"});
  // Grows the part after the 20-character prefix to a length of 1 mod 4. No base64 text has that
  // length, since a lone last character carries 6 bits, less than a byte.
  std::string oneModFour = valid;
  while ((oneModFour.size() - 20) % 4 != 1) oneModFour += 'A';
  struct Case {
    const char* label;
    std::string text;
    std::optional<Error> expected;  // nothing: accepted
    std::optional<Date> now = std::nullopt;
    std::function<void(const DirectPairingInvitation&)> check = nullptr;
  };
  // Letter case is ignored in the prefix and in the URL scheme. Counts 0 and 9 get errors of their
  // own, while a count beyond the endpoints present runs out of bytes and is malformed, as is one
  // byte too many. Endpoint errors carry the offending URL, even when the kind is at fault. A
  // 129-byte device ID is refused but an overlong name is cut to 64 bytes. An invitation is
  // already expired in the second named by expiresAt.
  const Case cases[] = {
      {"as written", valid, std::nullopt},
      {"white space around it", " \n" + valid + "\t\n", std::nullopt},
      {"prefix in capitals", "KESTROVA-PAIRING-V2:" + valid.substr(20), std::nullopt},
      {"another prefix", "kestrova-pairing-v1:" + valid.substr(20), Error::invalidPrefix()},
      {"no prefix", valid.substr(20), Error::invalidPrefix()},
      {"padding added", valid + "=", Error::malformed()},
      {"length 1 mod 4", oneModFour, Error::malformed()},
      {"empty after the prefix", "kestrova-pairing-v2:", Error::malformed()},
      {"version 3", with([](Layout& l) { l.version = 3; }), Error::unsupportedVersion(3)},
      {"one extra byte", with([](Layout& l) { l.trailing = 1; }), Error::malformed()},
      {"one byte missing", with([](Layout& l) { l.trailing = -1; }), Error::malformed()},
      {"count 0", with([](Layout& l) { l.endpoints.clear(); }), Error::missingEndpoints()},
      {"count 9", with([&](Layout& l) { l.endpoints = nine; }), Error::tooManyEndpoints(9)},
      {"count larger than the endpoints", with([](Layout& l) { l.count = 2; }), Error::malformed()},
      {"kind 3", with([](Layout& l) { l.endpoints = {{3, "https://192.168.1.20:8443"}}; }),
       Error::invalidEndpoint("https://192.168.1.20:8443")},
      {"http URL", with([](Layout& l) { l.endpoints = {{1, "http://192.168.1.20:8080"}}; }),
       Error::invalidEndpoint("http://192.168.1.20:8080")},
      {"https in capitals", with([](Layout& l) { l.endpoints = {{2, "HTTPS://MAC.EXAMPLE.NET"}}; }), std::nullopt},
      {"no host", with([](Layout& l) { l.endpoints = {{1, "https:///path"}}; }), Error::invalidEndpoint("https:///path")},
      {"not a URL", with([](Layout& l) { l.endpoints = {{1, "https://a b"}}; }), Error::invalidEndpoint("https://a b")},
      {"URL of 200 bytes", with([](Layout& l) { l.endpoints = {{1, urlOfLength(200)}}; }), std::nullopt},
      {"URL of 201 bytes", with([](Layout& l) { l.endpoints = {{1, urlOfLength(201)}}; }),
       Error::invalidEndpoint(urlOfLength(201))},
      {"device ID of 128 bytes", with([](Layout& l) { l.deviceID = std::string(128, 'd'); }), std::nullopt},
      {"device ID of 129 bytes", with([](Layout& l) { l.deviceID = std::string(129, 'd'); }),
       Error::fieldTooLong("macDeviceID")},
      {"blank device ID", with([](Layout& l) { l.deviceID = "   "; }), Error::invalidMacDeviceID()},
      {"empty device ID", with([](Layout& l) { l.deviceID = ""; }), Error::invalidMacDeviceID()},
      {"device ID not UTF-8", with([](Layout& l) { l.deviceID = "mac\xc3"; }), Error::malformed()},
      {"agreement key off the curve", with([](Layout& l) { l.agreementKey[0] = 0x04; }),
       Error::invalidMacAgreementPublicKey()},
      {"70-letter name", with([](Layout& l) { l.name = std::string(70, 'N'); }), std::nullopt, std::nullopt,
       [](const DirectPairingInvitation& invitation) { EXPECT_EQ(invitation.macDisplayName, std::string(64, 'N')); }},
      {"one second before the expiry", valid, std::nullopt, expiry - std::chrono::seconds(1)},
      {"at the expiry", valid, Error::expired(expiry), expiry},
  };
  for (const auto& c : cases) {
    try {
      const auto invitation = DirectPairingInvitation::decode(c.text);
      invitation.validate(c.now);
      // The message reads expected only when this check fails, which is when it holds an error, so
      // accepted rows never touch an empty optional.
      EXPECT_FALSE(c.expected) << c.label << ": accepted, expected \"" << c.expected->what() << "\"";
      if (c.check) c.check(invitation);
    } catch (const Error& error) {
      // Has to be an ASSERT: the lines below dereference expected, which is empty for rows that
      // should have been accepted.
      ASSERT_TRUE(c.expected) << c.label << ": refused with \"" << error.what() << "\"";
      EXPECT_EQ(error, *c.expected) << c.label << ": got \"" << error.what() << "\"";
      EXPECT_STREQ(error.what(), c.expected->what()) << c.label;
    }
  }
}

TEST(PairingInvitation, TheOtherBase64AlphabetAndSpareBitsAreRefused) {
  // The golden text holds both "-" and "_"; with either swapped for its standard twin it would
  // still name the same bytes, so only the alphabet rule can refuse it.
  ASSERT_NE(kGoldenText.find('-'), std::string::npos);
  ASSERT_NE(kGoldenText.find('_'), std::string::npos);
  for (const auto& [from, to] : {std::pair{'-', '+'}, std::pair{'_', '/'}}) {
    std::string swapped = kGoldenText;
    // Starts at 20 because the prefix contains "-" itself; changing it there would bring
    // invalidPrefix and hide the alphabet rule.
    for (std::size_t index = 20; index < swapped.size(); ++index) swapped[index] = swapped[index] == from ? to : swapped[index];
    pairing_test::expectError(Error::malformed(), [&] { DirectPairingInvitation::decode(swapped); }, swapped);
  }

  // A binary form of 2 mod 3 bytes ends in a symbol with two spare bits; setting one must not give
  // a second text for the same invitation.
  Layout layout;
  while (layout.bytes().size() % 3 != 2) layout.name += 'x';
  std::string spare = layout.text();
  ASSERT_NO_THROW(DirectPairingInvitation::decode(spare));
  // Two bytes are 16 bits in three symbols of 18, so the last symbol has a value divisible by 4.
  // The character after such a symbol is also the next one in the alphabet ("Y" to "Z", "8" to
  // "9"), so adding 1 sets just a spare bit.
  spare.back() = static_cast<char>(spare.back() + 1);
  pairing_test::expectError(Error::malformed(), [&] { DirectPairingInvitation::decode(spare); }, "spare bits");
}

TEST(PairingInvitation, EncodingRefusesWhatCannotBeWritten) {
  auto invitation = fixedInvitation();
  invitation.expiresAt = dates::fromWholeSeconds(-1);
  pairing_test::expectError(Error::malformed(), [&] { invitation.encodedBinary(); }, "before 1970");
  // Expiry is an unsigned 32-bit count of seconds. 4294967296 is 2 to the 32 and needs a 33rd bit,
  // while one less is the largest value and must survive the round trip.
  invitation.expiresAt = dates::fromWholeSeconds(4'294'967'296);
  pairing_test::expectError(Error::malformed(), [&] { invitation.encodedBinary(); }, "after 2106");
  invitation.expiresAt = dates::fromWholeSeconds(4'294'967'295);
  EXPECT_EQ(DirectPairingInvitation::decode(invitation.encodedString()), invitation);

  struct Case { const char* label; std::function<void(DirectPairingInvitation&)> change; Error expected; };
  // The fields are open to change after construction, so encoding checks them again. A 65-byte
  // name is refused here, although the constructor would have cut it. Keys must be the 64 raw
  // bytes, so a 0x04 in front is one byte too many, and a flipped bit in the last byte moves the
  // point off the curve.
  const Case cases[] = {
      {"no endpoints", [](auto& i) { i.endpoints.clear(); }, Error::missingEndpoints()},
      {"short pin", [](auto& i) { i.tlsCertificateSHA256.pop_back(); }, Error::invalidTLSCertificatePin()},
      {"X9.63 agreement key", [](auto& i) { i.macAgreementPublicKey.insert(i.macAgreementPublicKey.begin(), 0x04); },
       Error::invalidMacAgreementPublicKey()},
      {"identity key off the curve", [](auto& i) { i.macIdentityPublicKey[63] ^= 1; }, Error::invalidMacIdentityPublicKey()},
      {"17-byte code", [](auto& i) { i.pairingCode.push_back(0); }, Error::invalidPairingCode()},
      {"device ID over the limit", [](auto& i) { i.macDeviceID = DeviceID(std::string(129, 'd')); },
       Error::fieldTooLong("macDeviceID")},
      {"name over the limit set after construction", [](auto& i) { i.macDisplayName = std::string(65, 'n'); },
       Error::fieldTooLong("macDisplayName")},
  };
  for (const auto& c : cases) {
    auto changed = fixedInvitation();
    c.change(changed);
    pairing_test::expectError(c.expected, [&] { changed.encodedBinary(); }, c.label);
  }
}

TEST(PairingInvitation, BinaryReaderLeavesTheOffsetOnAShortRead) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  DirectPairingBinaryReader reader(bytes);
  EXPECT_EQ(reader.readUInt32(), 0x01020304u);
  // One byte is left where four are needed. The read gives nothing and takes nothing, so the
  // offset stays at 4 and the last byte can still be read.
  EXPECT_EQ(reader.readUInt32(), std::nullopt);
  EXPECT_EQ(reader.offset(), 4u);
  EXPECT_EQ(reader.readUInt8(), 0x05);
  EXPECT_EQ(reader.readUInt8(), std::nullopt);
}

TEST(PairingEndpoint, OrderedPutsLocalAddressesFirstAndKeepsEverything) {
  using Kind = DirectPairingEndpointKind;
  const std::vector<DirectPairingEndpoint> input = {{Kind::publicInternet, "https://a"}, {Kind::lan, "https://b"},
                                                    {Kind::publicInternet, "https://c"}, {Kind::lan, "https://d"},
                                                    {Kind::lan, "https://b"}};
  // The sort is stable: b, d, b and then a, c keep their input order within a kind, and the
  // repeated URL stays in twice.
  EXPECT_EQ(DirectPairingEndpoint::ordered(input),
            (std::vector<DirectPairingEndpoint>{{Kind::lan, "https://b"}, {Kind::lan, "https://d"}, {Kind::lan, "https://b"},
                                                {Kind::publicInternet, "https://a"}, {Kind::publicInternet, "https://c"}}));
}

TEST(PairingEndpoint, CandidatesStartFromThePrimaryUnlessStoredHoldsIt) {
  using Kind = DirectPairingEndpointKind;
  using List = std::vector<DirectPairingEndpoint>;
  const std::string primary = "https://192.168.1.20:8443";
  struct Case { const char* label; List stored; List expected; };
  const Case cases[] = {
      {"nothing stored", {}, {{Kind::lan, primary}}},
      {"unusable schemes dropped",
       {{Kind::publicInternet, "https://q.example"}, {Kind::lan, "ftp://r.example"}, {Kind::lan, "mailto:x@y"}},
       {{Kind::lan, primary}, {Kind::publicInternet, "https://q.example"}}},
      {"primary already stored", {{Kind::lan, primary}, {Kind::publicInternet, "https://q.example"}},
       {{Kind::lan, primary}, {Kind::publicInternet, "https://q.example"}}},
      {"stored as public stays public", {{Kind::publicInternet, "HTTP://q.example"}, {Kind::publicInternet, primary}},
       {{Kind::publicInternet, "HTTP://q.example"}, {Kind::publicInternet, primary}}},
      {"a trailing slash is another URL", {{Kind::lan, primary + "/"}}, {{Kind::lan, primary}, {Kind::lan, primary + "/"}}},
      {"only unusable", {{Kind::lan, "https://"}, {Kind::lan, "not a url"}}, {{Kind::lan, primary}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectPairingEndpoint::candidates(primary, c.stored), c.expected) << c.label;
}

}  // namespace direct_pairing_invitation_test
}  // namespace kestrova
