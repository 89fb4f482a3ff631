#include "platform/net/URLComponents.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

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
    ASSERT_TRUE(components) << url;
    EXPECT_EQ(components->isPrivateOrLocalHost(), local) << url;
  }
}

TEST(URLComponents, PercentDecodingRefusesBrokenEscapes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a%20b/", "/a b/"}, {"%2f%2F", "//"}, {"plain", "plain"}, {"", ""},
      {"100%", std::nullopt}, {"%2", std::nullopt}, {"%zz", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(URLComponents::percentDecoded(text), decoded) << text;
}

}  // namespace
}  // namespace kestrova
