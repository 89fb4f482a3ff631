/*
 * Checks which endpoint configurations pass validation, which certificate pin the connection ends
 * up with, and how the parts are written to and read from JSON. Small builders supply a relay
 * route, a sealed transport and a whole endpoint, so a test spells out only what it varies. Their
 * results go straight into the validation, the trust choice or the JSON codec, and no agent or
 * relay is started.
 */
#include "phone/lan/DirectLanEndpointConfig.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace kestrova {
namespace direct_lan_endpoint_config_test {

// Well formed as it stands: 64 hex digits, the length of a SHA-256 in hex, without separators.
const std::string pin(64, 'a');

// Carries no access token and uses protocol 2, which differs from the 1 that JSON reading falls
// back to.
DirectRelayEndpointConfig relay() {
  return {"https://relay.example/r", "tunnel-1", DeviceID("mac-1"), std::nullopt, 2};
}

DirectLanEncryptedTransportConfig sealed() {
  return {DirectTransportSessionID("session-1"), DeviceID("phone-1"), DeviceID("mac-1"), Bytes{1, 2, 3}};
}

// Leaving out the last two arguments gives a direct, unsealed endpoint.
DirectLanEndpointConfig endpoint(const std::string& baseURL, std::optional<std::string> pinText,
                                 std::optional<DirectRelayEndpointConfig> relayTransport = std::nullopt,
                                 std::optional<DirectLanEncryptedTransportConfig> encryptedTransport = std::nullopt) {
  // The aggregate takes the sealed transport before the trust policy and the relay last, while the
  // parameters put the relay first, so the order here must follow the struct.
  return {baseURL, "bearer", NetworkTransferPolicy{}, std::move(encryptedTransport),
          DirectLanServerTrustPolicy{std::move(pinText)}, std::move(relayTransport)};
}

TEST(DirectLanEndpointConfig, ValidationReportsTheFirstFaultInOrder) {
  using Error = DirectLanServerTrustPolicyError;
  struct Case {
    const char* label;
    DirectLanEndpointConfig config;
    // Empty means that validation must pass.
    std::optional<Error> expected;
  };
  // The rows with two possible outcomes fix the order: a malformed pin is reported even for plain
  // HTTP, which needs none, and a missing pin is reported before an unsealed relay. Pins are
  // normalised first: a space, "AA:", 62 more digits and a newline come to 64 digits and pass,
  // whereas " : : " leaves nothing and counts as missing, not invalid.
  const Case cases[] = {
      {"http without a pin", endpoint("http://10.0.0.2:8080", std::nullopt), std::nullopt},
      {"https with a pin", endpoint("https://10.0.0.2:8443", pin), std::nullopt},
      {"capital scheme, colon pin", endpoint("HTTPS://10.0.0.2:8443", " AA:" + std::string(62, 'a') + "\n"), std::nullopt},
      {"no scheme", endpoint("10.0.0.2:8443", std::nullopt), std::nullopt},
      {"https without a pin", endpoint("https://10.0.0.2:8443", std::nullopt),
       Error::missingPinnedCertificateSHA256Hex("https://10.0.0.2:8443")},
      {"https, pin of separators", endpoint("HTTPS://mac.local", " : : "),
       Error::missingPinnedCertificateSHA256Hex("HTTPS://mac.local")},
      {"malformed pin before the scheme", endpoint("http://10.0.0.2:8080", "abc"),
       Error::invalidPinnedCertificateSHA256Hex("abc")},
      {"relay without sealing", endpoint("https://10.0.0.2:8443", pin, relay()),
       Error::relayRequiresPairedTransport("https://relay.example/r")},
      {"missing pin before the relay", endpoint("https://10.0.0.2:8443", std::nullopt, relay()),
       Error::missingPinnedCertificateSHA256Hex("https://10.0.0.2:8443")},
      {"sealed relay", endpoint("https://10.0.0.2:8443", pin, relay(), sealed()), std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      c.config.validateRequiredPinnedHTTPS();
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_FALSE(c.expected) << c.label << " passed";
    } catch (const Error& error) {
      // The comparison includes the text carried by the error, so the URL must come back as given,
      // capital "HTTPS" included. An error in a row that expects none also fails, since it never
      // equals an empty optional.
      EXPECT_EQ(std::optional<Error>(error), c.expected) << c.label << ": " << error.what();
    }
  }
  EXPECT_STREQ(Error::missingPinnedCertificateSHA256Hex("https://m").what(),
               "HTTPS endpoint requires a server certificate SHA-256 pin: https://m");
  EXPECT_STREQ(Error::relayRequiresPairedTransport("https://r").what(),
               "The Relay is used only with the paired encrypted transport: https://r");
}

// The pin leaves only the connection's policy. Validation still demands it for an HTTPS base URL
// with a relay, as the table above shows.
TEST(DirectLanEndpointConfig, TheRelayedConnectionCarriesNoPin) {
  EXPECT_EQ(endpoint("https://10.0.0.2:8443", pin).connectionTrustPolicy(), DirectLanServerTrustPolicy{pin});
  EXPECT_EQ(endpoint("https://10.0.0.2:8443", pin, relay(), sealed()).connectionTrustPolicy(),
            DirectLanServerTrustPolicy{});
}

TEST(DirectLanEndpointConfig, JSONLeavesOutAbsentPartsAndDefaultsTheRelayProtocol) {
  const JsonFormat format;
  // Every optional part is set, so the round trip would notice any that is lost. The relay is
  // built by hand because the builder has no access token.
  const auto full = endpoint("https://10.0.0.2:8443/base", pin, DirectRelayEndpointConfig{relay().relayBaseURL, "t",
                                                                                           DeviceID("mac-1"), "secret", 2},
                             sealed());
  EXPECT_EQ(Json::decode<DirectLanEndpointConfig>(Json::encode(full, format), format), full);

  const auto minimal = Json::encode(endpoint("http://10.0.0.2:8080", std::nullopt), format);
  // Absent parts leave no key at all, yet the trust policy stays as an empty object when it has no
  // pin. Keys come in alphabetical order.
  EXPECT_EQ(minimal,
            R"({"baseURL":"http://10.0.0.2:8080","bearerToken":"bearer","networkTransferPolicy":)"
            R"({"allowsConstrainedNetworkAccess":false,"allowsExpensiveNetworkAccess":false},"serverTrustPolicy":{}})");
  EXPECT_EQ(Json::decode<DirectLanEndpointConfig>(minimal, format), endpoint("http://10.0.0.2:8080", std::nullopt));

  const auto relayOnly = Json::decode<DirectRelayEndpointConfig>(
      R"({"relayBaseURL":"https://r","tunnelID":"","targetDeviceID":"mac-1","extra":1})", format);
  EXPECT_EQ(relayOnly.protocolVersion, 1);
  EXPECT_EQ(relayOnly.relayAccessToken, std::nullopt);
  EXPECT_EQ(relayOnly.tunnelID, "");  // reading does not enforce a tunnel identifier
  // The protocol that was filled in on reading is now written out, and the unknown key is gone.
  EXPECT_EQ(Json::encode(relayOnly, format),
            R"({"protocolVersion":1,"relayBaseURL":"https://r","targetDeviceID":"mac-1","tunnelID":""})");

  const char* refused[] = {
      R"({"baseURL":"http://m","networkTransferPolicy":{"allowsConstrainedNetworkAccess":false,)"
      R"("allowsExpensiveNetworkAccess":false},"serverTrustPolicy":{}})",  // no bearer token
      R"({"relayBaseURL":"https://r","tunnelID":"t","targetDeviceID":""})",  // empty device identifier
      R"({"relayBaseURL":"https://r","targetDeviceID":"mac-1"})",
  };
  EXPECT_THROW(Json::decode<DirectLanEndpointConfig>(refused[0], format), JsonError);
  EXPECT_THROW(Json::decode<DirectRelayEndpointConfig>(refused[1], format), JsonError);
  // An empty tunnel identifier is accepted above, but a missing one is refused.
  EXPECT_THROW(Json::decode<DirectRelayEndpointConfig>(refused[2], format), JsonError);
}

}  // namespace direct_lan_endpoint_config_test
}  // namespace kestrova
