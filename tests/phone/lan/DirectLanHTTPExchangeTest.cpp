/*
 * Checks that a response header read as an integer gives a value only when its text, apart from
 * surrounding whitespace, is one signed decimal number that fits in 64 bits, and gives nothing
 * otherwise.
 */
#include "phone/lan/DirectLanHTTPExchange.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace direct_lan_http_exchange_test {

TEST(DirectLanHTTPResponse, ReadsIntegerHeadersStrictly) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1024", 1024},
      {" \t+7\r\n", 7},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // overflow
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"12 bytes", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DirectLanHTTPResponse response;
    response.statusCode = 429;
    // Stored in lower case and asked for in mixed case, so each row also needs a lookup that
    // ignores case; the last row stores no header.
    if (c.text) response.headers = {{"x-kestrova-relay-byte-limit", *c.text}};
    EXPECT_EQ(response.integerHeaderValue("X-Kestrova-Relay-Byte-Limit"), c.expected) << c.text.value_or("(none)");
  }
}

}  // namespace direct_lan_http_exchange_test
}  // namespace kestrova
