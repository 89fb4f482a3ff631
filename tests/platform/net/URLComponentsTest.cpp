#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

struct ParseCase {
  const char* text;
  std::optional<std::string> host;  // nothing: the text is refused
  std::optional<std::string> port;
  std::string path;
};

TEST(URLComponents, SplitsAbsoluteURLsAndRefusesOnesWhoseHostWouldBeCutShort) {
  const ParseCase cases[] = {
      {"https://192.168.1.20:8443/kestrova/v2/status", "192.168.1.20", "8443", "/kestrova/v2/status"},
      {"http://[fe80::1]:80/", "[fe80::1]", "80", "/"},
      {"http://mac.local", "mac.local", std::nullopt, ""},
      // Hosts that begin like an IPv4 address are names, whole.
      {"http://10.0.0.1.nip.io/x", "10.0.0.1.nip.io", std::nullopt, "/x"},
      {"http://1.2.3.4.5", "1.2.3.4.5", std::nullopt, ""},
      {"http://user@1.2.3.4.5:80/x?q=1", "1.2.3.4.5", "80", "/x"},
      {"http://1.2.3.4.5:8a/", std::nullopt, std::nullopt, ""},
      {"http://1.2.3.4.5<>/", std::nullopt, std::nullopt, ""},
      {"no scheme", std::nullopt, std::nullopt, ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    const auto parts = URLComponents::parse(item.text);
    if (!item.host) {
      EXPECT_FALSE(parts && parts->host) << "host " << parts->host.value_or("");
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, item.host);
    EXPECT_EQ(parts->port, item.port);
    EXPECT_EQ(parts->percentEncodedPath, item.path);
    EXPECT_EQ(parts->string(), std::string(item.text));
  }
}

}  // namespace
}  // namespace kestrova
