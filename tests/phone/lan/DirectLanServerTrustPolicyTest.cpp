/*
 * Checks how a configured certificate pin is cleaned, validated and compared with what a peer
 * presents. The pin is kept as written; for use, colons and surrounding blanks are dropped and
 * letters lower-cased, which leaves 64 hex digits, malformed text or nothing. On malformed text
 * validate and matches throw, whereas acceptsPeer answers false. A policy without a pin passes
 * validation but matches nothing, so acceptsPeer is false for it as well.
 */
#include "phone/lan/DirectLanServerTrustPolicy.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace kestrova {
namespace direct_lan_server_trust_policy_test {

// Plain text will do, because the policy hashes these bytes and does not parse them as a
// certificate.
const Bytes leafDER = bytesOf("leaf certificate DER");
const Bytes intermediateDER = bytesOf("intermediate certificate DER");

// Writes ab12 as AB:12. The input needs an even number of digits, since each round reads two.
std::string upperColonForm(const std::string& hex) {
  std::string text;
  for (std::size_t index = 0; index < hex.size(); index += 2) {
    if (!text.empty()) text += ':';
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[index])));
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[index + 1])));
  }
  return text;
}

TEST(DirectLanServerTrustPolicy, NormalisesAndValidatesConfiguredPins) {
  const std::string leafHex = DirectLanServerTrustPolicy::sha256Hex(leafDER);
  // The cases below cut this text at 32 and 63, so a wrong length has to stop the test here.
  ASSERT_EQ(leafHex.size(), 64u);
  struct Case {
    std::optional<std::string> pin;
    std::optional<std::string> normalized;  // nothing: no pin
    bool valid;
  };
  // The malformed pins are one digit short, one digit long, the right length with a non-hex g, and
  // split by a tab. Colons are dropped wherever they stand but blanks only at the ends, so the
  // inner tab survives cleaning and spoils the pin.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {leafHex, leafHex, true},
      {"  " + upperColonForm(leafHex) + "\n", leafHex, true},  // 95 characters of colon pairs
      {" :: : \t\n", std::nullopt, true},                        // only separators: no pin at all
      {"", std::nullopt, true},
      {leafHex.substr(0, 63), leafHex.substr(0, 63), false},
      {leafHex + "0", leafHex + "0", false},
      {leafHex.substr(0, 63) + "g", leafHex.substr(0, 63) + "g", false},
      {leafHex.substr(0, 32) + "\t" + leafHex.substr(32), leafHex.substr(0, 32) + "\t" + leafHex.substr(32), false},
  };
  for (const auto& c : cases) {
    const DirectLanServerTrustPolicy policy{c.pin};
    const std::string label = c.pin ? "[" + *c.pin + "]" : "no pin";
    EXPECT_EQ(policy.normalizedPinnedCertificateSHA256Hex(), c.normalized) << label;
    EXPECT_EQ(policy.requiresPinnedCertificate(), c.normalized.has_value()) << label;
    if (c.valid) {
      EXPECT_NO_THROW(policy.validate()) << label;
      EXPECT_EQ(policy.matches(leafDER), c.normalized.has_value()) << label;
      continue;
    }
    try {
      policy.validate();
      ADD_FAILURE() << label << " validated";
    } catch (const DirectLanServerTrustPolicyError& error) {
      EXPECT_EQ(error, DirectLanServerTrustPolicyError::invalidPinnedCertificateSHA256Hex(*c.pin)) << label;
      EXPECT_EQ(std::string(error.what()), "Invalid HTTPS server certificate SHA-256 pin: " + *c.pin);
    }
    // Comparing with a malformed pin is a configuration fault, not a mismatch; a peer is refused.
    EXPECT_THROW(policy.matches(leafDER), DirectLanServerTrustPolicyError) << label;
    EXPECT_FALSE(policy.acceptsPeer({leafDER})) << label;
  }
}

TEST(DirectLanServerTrustPolicy, OnlyTheLeafOfThePeerChainIsCompared) {
  const DirectLanServerTrustPolicy leafPin{upperColonForm(DirectLanServerTrustPolicy::sha256Hex(leafDER))};
  const DirectLanServerTrustPolicy intermediatePin{DirectLanServerTrustPolicy::sha256Hex(intermediateDER)};
  const DirectLanServerTrustPolicy noPin{" : "};
  EXPECT_TRUE(leafPin.acceptsPeer({leafDER, intermediateDER}));
  // The intermediate is in the chain, yet pinning it does not help: only the first certificate
  // counts.
  EXPECT_FALSE(intermediatePin.acceptsPeer({leafDER, intermediateDER}));
  // An empty chain has no leaf to compare and is refused without an exception.
  EXPECT_FALSE(leafPin.acceptsPeer({}));
  EXPECT_FALSE(leafPin.matchesLeafCertificate({}));
  EXPECT_FALSE(noPin.acceptsPeer({leafDER}));
  EXPECT_FALSE(DirectLanServerTrustPolicy{}.acceptsPeer({leafDER}));
}

TEST(DirectLanServerTrustPolicy, KeepsThePinAsConfiguredInEqualityAndJSON) {
  const std::string hex = DirectLanServerTrustPolicy::sha256Hex(leafDER);
  const DirectLanServerTrustPolicy plain{hex};
  const DirectLanServerTrustPolicy colons{upperColonForm(hex)};
  // Equality looks at the written text, so two spellings of one hash differ although both match
  // the same leaf.
  EXPECT_NE(plain, colons);
  EXPECT_TRUE(plain.matches(leafDER) && colons.matches(leafDER));

  EXPECT_EQ(Json::encode(DirectLanServerTrustPolicy{}, JsonFormat{}), "{}");
  EXPECT_EQ(Json::decode<DirectLanServerTrustPolicy>("{}", JsonFormat{}), DirectLanServerTrustPolicy{});
  // Reading checks nothing: a malformed pin survives until it is validated or compared.
  const auto decoded = Json::decode<DirectLanServerTrustPolicy>(R"({"pinnedCertificateSHA256Hex":"AB:zz"})", JsonFormat{});
  EXPECT_EQ(decoded.pinnedCertificateSHA256Hex, "AB:zz");
  EXPECT_EQ(Json::decode<DirectLanServerTrustPolicy>(Json::encode(colons, JsonFormat{}), JsonFormat{}), colons);
}

}  // namespace direct_lan_server_trust_policy_test
}  // namespace kestrova
