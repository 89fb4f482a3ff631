/*
 * Checks that relay credentials encode to a fixed JSON text with sorted keys and unescaped
 * slashes, decode back to an equal value, and are refused when a field is missing or malformed.
 */
#include "core/relay/DirectRelayCredentials.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace kestrova {
namespace direct_relay_credentials_test {

TEST(DirectRelayCredentialsTest, DecodesOnlyCompleteDocumentsAndIgnoresExtraKeys) {
  const DirectRelayCredentials credentials{"https://relay.example/r", "t", "mac-1", 2, "v1.a.b", 1'700'000'000};
  const std::string encoded = Json::encode(credentials, JsonFormat{});
  EXPECT_EQ(encoded, R"({"expiresAt":1700000000,"protocolVersion":2,"relayBaseURL":"https://relay.example/r",)"
                     R"("relayToken":"v1.a.b","targetDeviceID":"mac-1","tunnelID":"t"})");
  EXPECT_EQ(Json::decode<DirectRelayCredentials>(encoded, JsonFormat{}), credentials);

  struct Case {
    std::string document;
    bool decodes;
  };
  // The shared members are valid, so each document differs in one respect: an extra key, a missing
  // protocolVersion, expiresAt as text, or a base URL that is no URL.
  const std::string rest = R"("relayToken":"x","targetDeviceID":"m","tunnelID":"t")";
  const Case cases[] = {
      {R"({"expiresAt":1,"protocolVersion":2,"relayBaseURL":"https://r",)" + rest + R"(,"extra":[1]})", true},
      {R"({"expiresAt":1,"relayBaseURL":"https://r",)" + rest + "}", false},
      {R"({"expiresAt":"1","protocolVersion":2,"relayBaseURL":"https://r",)" + rest + "}", false},
      {R"({"expiresAt":1,"protocolVersion":2,"relayBaseURL":"not a url",)" + rest + "}", false},
  };
  for (const auto& c : cases) {
    bool decoded = true;
    try {
      // Any standard exception counts as a refusal; the test does not fix its type.
      Json::decode<DirectRelayCredentials>(c.document, JsonFormat{});
    } catch (const std::exception&) {
      decoded = false;
    }
    EXPECT_EQ(decoded, c.decodes) << c.document;
  }
}

}  // namespace direct_relay_credentials_test
}  // namespace kestrova
