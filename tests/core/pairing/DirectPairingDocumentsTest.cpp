/*
 * Pins the exact JSON of the endpoint list and of the pairing payload, and what their decoders and
 * the URL reader refuse. Values are encoded, compared with a literal text and decoded again;
 * broken inputs are then made by editing either the text or the object. Decoding rejects a wrong
 * shape with JsonError, while the payload's own rules report a DirectPairingPayloadError, and
 * encoding a payload runs those rules first. Dates go through whole seconds, so a round trip loses
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PairingTestSupport.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/pairing/DirectPairingPayload.h"
#include "core/pairing/DirectPairingPayloadError.h"
#include "core/pairing/DirectPairingURL.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_pairing_documents_test {

using namespace pairing_test;
using Kind = DirectPairingEndpointKind;

JsonFormat listFormat() {
  JsonFormat format;
  // Makes the encoder write a slash as \/, as the expected text shows. Decoding under this format
  // takes plain slashes too, as the hand-written inputs do.
  format.escapeSlashes = true;
  return format;
}

TEST(EndpointList, EncodesSortedCompactAndBack) {
  const DirectEndpointList list{{{Kind::lan, "https://192.168.1.20:8443"}, {Kind::publicInternet, "https://mac.example.net"}},
                                1'700'000'000};
  const std::string text = Json::encode(list, listFormat());
  EXPECT_EQ(text,
            R"({"endpoints":[{"kind":"lan","url":"https:\/\/192.168.1.20:8443"},)"
            R"({"kind":"public","url":"https:\/\/mac.example.net"}],"generatedAt":1700000000})");
  EXPECT_EQ(Json::decode<DirectEndpointList>(text, listFormat()), list);
  EXPECT_EQ(DirectEndpointList::path, "/kestrova/v2/endpoints");
}

TEST(EndpointList, DecodingRefusesWhatIsNoEndpointList) {
  // The first two rows show that kind must be a known name in exact letter case. The others cover
  // a URL that does not parse, an empty or absent one, and a generatedAt that is absent,
  // fractional or a string.
  const char* refused[] = {
      R"({"endpoints":[{"kind":"wan","url":"https://a"}],"generatedAt":1})",
      R"({"endpoints":[{"kind":"LAN","url":"https://a"}],"generatedAt":1})",
      R"({"endpoints":[{"kind":"lan","url":"https://a b"}],"generatedAt":1})",
      R"({"endpoints":[{"kind":"lan","url":""}],"generatedAt":1})",
      R"({"endpoints":[{"kind":"lan"}],"generatedAt":1})",
      R"({"endpoints":[]})",
      R"({"endpoints":[],"generatedAt":1.5})",
      R"({"endpoints":[],"generatedAt":"1"})",
  };
  for (const char* text : refused) EXPECT_THROW(Json::decode<DirectEndpointList>(text, listFormat()), JsonError) << text;
  // A plain http URL and a time before 1970 are accepted here: decoding checks that the URL
  // parses, not that it uses https.
  const auto list = Json::decode<DirectEndpointList>(R"({"endpoints":[{"kind":"public","url":"http://x"}],"generatedAt":-3})",
                                                     listFormat());
  EXPECT_EQ(list.endpoints.at(0).kind, Kind::publicInternet);
  EXPECT_EQ(list.generatedAt, -3);
}

TEST(PairingURL, ReadsSchemeAndHost) {
  struct Case { const char* text; bool isURL; const char* scheme; const char* host; };
  const Case cases[] = {
      {"https://192.168.1.20:8443/a?b#c", true, "https", "192.168.1.20"},
      {"HTTPS://user@Mac.local", true, "HTTPS", "Mac.local"},
      {"https://[fe80::1%25en0]:8443", true, "https", "[fe80::1%25en0]"},
      {"https:///path", true, "https", ""},
      {"mailto:someone@example.net", true, "mailto", nullptr},
      {"/relative/path", true, nullptr, nullptr},
      {"https://a b", false, nullptr, nullptr},
      {"https://host:80a", false, nullptr, nullptr},
      {"https://ho]st", false, nullptr, nullptr},
      {"https://h/%zz", false, nullptr, nullptr},
      {"https://h/\xc3\xa9", false, nullptr, nullptr},
      {"1https://h", false, nullptr, nullptr},
      {"https://h#a#b", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto url = DirectPairingURL::parse(c.text);
    ASSERT_EQ(url.has_value(), c.isURL) << c.text;
    if (!url) continue;
    // A null pointer in the table stands for an absent part. It is turned into nullopt first,
    // since building a std::string from a null pointer is undefined.
    EXPECT_EQ(url->scheme, c.scheme ? std::optional<std::string>(c.scheme) : std::nullopt) << c.text;
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(c.host) : std::nullopt) << c.text;
  }
}

using PayloadError = DirectPairingPayloadError;

// The Mac's own document: its agreement key in both key fields.
DirectPairingPayload macPayload() {
  const std::string agreementKey = Base64::encode(macAgreementKey().publicKey().rawRepresentation());
  // One key in both fields is allowed because the platform is mac; the validation rows switch the
  // platform to break exactly that.
  return DirectPairingPayload(DeviceID("mac-7F3A"), "Ada's Mac \u2014 Studio", PlatformKind::mac, agreementKey, agreementKey,
                              Base64::encode(macIdentityKey().publicKey().rawRepresentation()),
                              DirectTransportSessionID("0F8FAD5B-D9CB-469F-A165-70867728950E"), DeviceID("mac-7F3A"),
                              dates::fromWholeSeconds(1'735'787'045) + std::chrono::milliseconds(678));
}

TEST(PairingPayload, TextIsOneSortedLineWithEscapedSlashes) {
  // Optional fields that are absent leave no key behind, not even a null. The 678 milliseconds
  // vanish from createdAt, and the slash in the key is escaped while "+" is not.
  DirectPairingPayload payload(DeviceID("mac-1"), "Ada\u2019s Mac", PlatformKind::mac, "ab/+cA==", std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt,
                               dates::fromWholeSeconds(1'735'787'045) + std::chrono::milliseconds(678));
  EXPECT_EQ(payload.encodedJSONString(),
            "{\"createdAt\":\"2025-01-02T03:04:05Z\",\"deviceID\":\"mac-1\",\"displayName\":\"Ada\u2019s Mac\","
            "\"platform\":\"mac\",\"publicKeyBase64\":\"ab\\/+cA==\",\"schemaVersion\":1,\"type\":\"kestrova-pairing-v1\"}");

  const std::string full = macPayload().encodedJSONString();
  const JsonValue parsed = JsonParser::parse(full);
  std::vector<std::string> keys;
  for (const auto& member : parsed.asObject()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agreementPublicKeyBase64", "createdAt", "deviceID", "displayName",
                                            "encryptedSessionID", "macDeviceID", "macIdentityPublicKeyBase64", "platform",
                                            "publicKeyBase64", "schemaVersion", "type"}));
  auto decoded = Json::decode<DirectPairingPayload>(full, DirectPairingPayload::jsonFormat());
  auto expected = macPayload();
  // The text holds no milliseconds, so the expected value must drop its 678 before the two can be
  // equal.
  expected.createdAt = dates::fromWholeSeconds(1'735'787'045);
  EXPECT_EQ(decoded, expected);
}

TEST(PairingPayload, ValidationReportsTheFirstRuleBroken) {
  const std::string key = macPayload().publicKeyBase64;
  struct Case { const char* label; std::function<void(DirectPairingPayload&)> change; std::optional<PayloadError> expected; };
  // Rows with several faults fix the order: the schema version comes before type, device ID and
  // public key, and the agreement key before the identity key. publicKeyBase64 need only be strict
  // base64, so the three bytes of "AAEC" pass but a trailing newline does not. The optional keys
  // are the reverse: they must be real keys, raw or X9.63, yet white space around them is
  // tolerated. An absent agreement key passes, an empty one does not.
  const Case cases[] = {
      {"the Mac's document", [](auto&) {}, std::nullopt},
      {"schema 2 with everything else wrong too",
       [](auto& p) { p.schemaVersion = 2; p.type = "x"; p.deviceID = DeviceID(" "); p.publicKeyBase64 = "!"; },
       PayloadError::unsupportedSchemaVersion(2)},
      {"type in other letter case", [](auto& p) { p.type = "Kestrova-Pairing-V1"; },
       PayloadError::unsupportedType("Kestrova-Pairing-V1")},
      {"device ID of spaces", [](auto& p) { p.deviceID = DeviceID("   "); }, PayloadError::missingDeviceID()},
      {"public key with a trailing newline", [](auto& p) { p.publicKeyBase64 += "\n"; }, PayloadError::invalidPublicKeyBase64()},
      {"public key blank", [](auto& p) { p.publicKeyBase64 = " "; }, PayloadError::invalidPublicKeyBase64()},
      {"public key bytes that are no key", [](auto& p) { p.publicKeyBase64 = "AAEC"; }, std::nullopt},
      {"iPhone with one key for both", [](auto& p) { p.platform = PlatformKind::iPhone; },
       PayloadError::agreementKeyMatchesSigningKey()},
      {"iPad with one key for both", [](auto& p) { p.platform = PlatformKind::iPad; }, PayloadError::agreementKeyMatchesSigningKey()},
      {"unknown with one key for both", [](auto& p) { p.platform = PlatformKind::unknown; },
       PayloadError::agreementKeyMatchesSigningKey()},
      {"agreement key empty", [](auto& p) { p.agreementPublicKeyBase64 = ""; }, PayloadError::invalidAgreementPublicKey()},
      {"agreement key absent", [](auto& p) { p.agreementPublicKeyBase64.reset(); p.platform = PlatformKind::iPhone; }, std::nullopt},
      {"agreement key X9.63", [](auto& p) {
         p.agreementPublicKeyBase64 = Base64::encode(macAgreementKey().publicKey().x963Representation()); }, std::nullopt},
      {"both optional keys invalid", [](auto& p) { p.agreementPublicKeyBase64 = "AAAA"; p.macIdentityPublicKeyBase64 = "AAAA"; },
       PayloadError::invalidAgreementPublicKey()},
      {"identity key invalid", [](auto& p) { p.macIdentityPublicKeyBase64 = Base64::encode(Bytes(64, 3)); },
       PayloadError::invalidMacIdentityPublicKey()},
      {"white space around the optional keys", [&](auto& p) {
         p.agreementPublicKeyBase64 = " " + key + "\n"; p.macIdentityPublicKeyBase64 = "\t" + *p.macIdentityPublicKeyBase64 + " "; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    DirectPairingPayload payload = macPayload();
    c.change(payload);
    if (c.expected) {
      // Goes through encodedJSONString and not validate, which proves that a payload breaking a
      // rule cannot be written out.
      expectError(*c.expected, [&] { payload.encodedJSONString(); }, c.label);
    } else {
      EXPECT_NO_THROW(payload.validate()) << c.label;
    }
  }
  DirectPairingPayload spaced = macPayload();
  spaced.agreementPublicKeyBase64 = " " + key;
  // The tolerated space is written as it stands, not trimmed, so a reader of the text must
  // tolerate it too.
  EXPECT_NE(spaced.encodedJSONString().find("\"agreementPublicKeyBase64\":\" "), std::string::npos);

  DirectPairingPayload broken = macPayload();
  // The byte 0xFF cannot occur in UTF-8, so no JSON text can carry this name.
  broken.displayName = "Mac\xff";
  expectError(PayloadError::encodingFailed(), [&] { broken.encodedJSONString(); }, "ill-formed name");
}

TEST(PairingPayload, DecodingRefusesAnUnknownPlatformAndEmptyIdentifiers) {
  const std::string text = macPayload().encodedJSONString();
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string copy = text;
    // If from does not occur, find gives npos and replace throws out_of_range, so a stale pattern
    // fails the test loudly.
    copy.replace(copy.find(from), from.size(), to);
    return copy;
  };
  for (const std::string& bad : {changed("\"platform\":\"mac\"", "\"platform\":\"linux\""),
                                 changed("\"deviceID\":\"mac-7F3A\"", "\"deviceID\":\"\""),
                                 changed("\"macDeviceID\":\"mac-7F3A\"", "\"macDeviceID\":\"\""),
                                 changed("\"schemaVersion\":1", "\"schemaVersion\":\"1\""),
                                 changed("\"createdAt\"", "\"created\"")}) {
    EXPECT_THROW(Json::decode<DirectPairingPayload>(bad, DirectPairingPayload::jsonFormat()), JsonError) << bad;
  }
}

}  // namespace direct_pairing_documents_test
}  // namespace kestrova
