/*
 * Tables of inputs and expected results drive URLComponents through its parsing, its check for
 * private or local hosts and its percent-decoding. Each loop attaches the input to its failure
 * messages, so a failing row can be told from the others. An empty optional stands for a refusal,
 * and for a part that the URL does not have.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/net/URLComponents.h"

namespace kestrova {
namespace url_components_test {

struct ParseCase {
  const char* text;
  std::optional<std::string> host;  // nothing: the text is refused
  // Compared as text, not as a number; nothing means that the URL names no port.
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
    // A refused row passes either with no result at all or with a result that has no host; its
    // other fields are not looked at.
    if (!item.host) {
      EXPECT_FALSE(parts && parts->host) << "host " << parts->host.value_or("");
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, item.host);
    EXPECT_EQ(parts->port, item.port);
    EXPECT_EQ(parts->percentEncodedPath, item.path);
    // The whole text must come back, including what the row does not list: the row with user@
    // expects only /x as its path, yet its user and ?q=1 must return here.
    EXPECT_EQ(parts->string(), std::string(item.text));
  }
}

TEST(URLComponents, LocalNetworkHostsAreTheLiteralPrivateAndLocalOnes) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/", true},        {"http://LOCALHOST/", true},        {"http://Mac.Local/", true},
      {"http://127.0.0.1/", true},             {"http://10.1.2.3/", true},         {"http://169.254.9.9/", true},
      {"http://172.16.0.1/", true},            {"http://172.31.255.255/", true},   {"http://192.168.0.1:80/", true},
      {"http://[::1]/", true},                 {"http://[fe80::1]/", true}, {"http://[fd12::3]/", true},
      {"http://[fc00::1]/", true},             {"http://172.32.0.1/", false},      {"http://192.169.0.1/", false},
      {"http://8.8.8.8/", false},              {"http://[2001:db8::1]/", false},   {"http://example.com/", false},
      {"http://fdroid.example/", false},       {"http://10.example.1.2.3/", false}, {"http://local/", false},
      {"http://evil.local.example.com/", false}, {"file:///tmp/x", false},
  };
  for (const auto& [url, local] : cases) {
    const auto components = URLComponents::parse(url);
    // Even the file URL must parse; it is not local because it names no host.
    ASSERT_TRUE(components) << url;
    EXPECT_EQ(components->isPrivateOrLocalHost(), local) << url;
  }
}

TEST(URLComponents, PercentDecodingRefusesBrokenEscapes) {
  // One broken escape refuses the whole text: 100% gives nothing rather than 100. The first two
  // broken rows end before two digits, and zz is not hexadecimal.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a%20b/", "/a b/"}, {"%2f%2F", "//"}, {"plain", "plain"}, {"", ""},
      {"100%", std::nullopt}, {"%2", std::nullopt}, {"%zz", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(URLComponents::percentDecoded(text), decoded) << text;
}

}  // namespace url_components_test
}  // namespace kestrova
