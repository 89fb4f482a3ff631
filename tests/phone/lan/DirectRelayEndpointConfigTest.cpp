/*
 * Checks the URLs a relay configuration builds from its base URL, tunnel name and protocol
 * version. Protocol 2 has an origin URL and a status URL, protocol 1 a single form with the query
 * folded into the path. A configuration that cannot give a URL answers with an empty optional and
 * does not throw.
 */
#include "phone/lan/DirectRelayEndpointConfig.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace direct_relay_endpoint_config_test {

DirectRelayEndpointConfig relay(const std::string& base, const std::string& tunnel, std::int64_t version = 2) {
  return {base, tunnel, DeviceID("mac-1"), std::string("token"), version};
}

TEST(DirectRelayEndpointConfig, OriginURLsEncodeEachSegmentOfTheOriginPath) {
  struct Case {
    std::string base;
    std::string tunnel;
    std::string originPath;
    std::optional<std::string> query;
    std::optional<std::string> url;
  };
  // The tunnel is encoded as one segment, so its "/" becomes %2F and cannot split the path. In the
  // origin path a slash at the end is dropped, while an empty segment in the middle stays, as in
  // "a//b". The query is appended as given, so its %20 is not encoded twice, and an empty query
  // adds no "?". A query on the base is dropped.
  const Case cases[] = {
      {"https://relay.example", "t1", "/kestrova/v2/status", std::nullopt,
       "https://relay.example/v2/tunnels/t1/origin/kestrova/v2/status"},
      {"https://relay.example/relay/", "t1", "/a/my file/", std::nullopt,
       "https://relay.example/relay/v2/tunnels/t1/origin/a/my%20file"},
      {"https://relay.example", "t1", "a//b", std::nullopt, "https://relay.example/v2/tunnels/t1/origin/a//b"},
      {"https://relay.example", "t1", "/100%done", std::nullopt, "https://relay.example/v2/tunnels/t1/origin/100%25done"},
      {"https://relay.example", "t1", "/x", std::string("a=1&b=%20"), "https://relay.example/v2/tunnels/t1/origin/x?a=1&b=%20"},
      {"https://relay.example", "t1", "/x", std::string(""), "https://relay.example/v2/tunnels/t1/origin/x"},
      {"https://relay.example?old=1", "a/b+c:d", "/x", std::nullopt,
       "https://relay.example/v2/tunnels/a%2Fb%2Bc:d/origin/x"},
      {"http://127.0.0.1:8080", "t1", "/x?y", std::nullopt, "http://127.0.0.1:8080/v2/tunnels/t1/origin/x%3Fy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay(c.base, c.tunnel).relayV2OriginURL(c.originPath, c.query), c.url) << c.base << " " << c.originPath;
  }
  // A protocol 1 configuration has no such URL, and neither has a base without a scheme.
  EXPECT_FALSE(relay("https://relay.example", "t1", 1).relayV2OriginURL("/x"));
  EXPECT_FALSE(relay("relay.example", "t1").relayV2OriginURL("/x"));
}

TEST(DirectRelayEndpointConfig, ProtocolOneCarriesTheQueryInsideTheLastSegment) {
  struct Case {
    DirectRelayEndpointConfig config;
    std::string originPathWithQuery;
    std::optional<std::string> url;
  };
  // The "?" and "=" of the origin's query become %3F and %3D, so the relay sees one path, while
  // the base's own query is kept. The third case has version 2 and still gets a URL: this form
  // does not check the version.
  const Case cases[] = {
      {relay("https://relay.example/r/", "T 1", 1), "/kestrova/v2/changes?since=5",
       "https://relay.example/r/kestrova-relay/v1/tunnels/T%201/kestrova/v2/changes%3Fsince%3D5"},
      {relay("https://relay.example?keep=1", "a%b", 1), "/kestrova/v1/snapshot",
       "https://relay.example/kestrova-relay/v1/tunnels/a%25b/kestrova/v1/snapshot?keep=1"},
      {relay("http://127.0.0.1:9", "t", 2), "/x//y/", "http://127.0.0.1:9/kestrova-relay/v1/tunnels/t/x//y"},
      {relay("relay.example", "t", 1), "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto components = c.config.relayV1URLComponents(c.originPathWithQuery);
    EXPECT_EQ(components ? components->string() : std::nullopt, c.url) << c.config.relayBaseURL;
  }
}

TEST(DirectRelayEndpointConfig, StatusURLsDropTheQueryAndKeepTheTunnelOneSegment) {
  // The port and the base path survive. "mailto:someone" has a scheme but no host, which is not
  // enough for a URL.
  const std::pair<DirectRelayEndpointConfig, std::optional<std::string>> cases[] = {
      {relay("https://relay.example/relay/", "t1"), "https://relay.example/relay/v2/tunnels/t1/status"},
      {relay("https://relay.example", "t1"), "https://relay.example/v2/tunnels/t1/status"},
      {relay("https://relay.example:9443/base?x=1", "t/1"), "https://relay.example:9443/base/v2/tunnels/t%2F1/status"},
      {relay("https://relay.example", "t1", 1), std::nullopt},
      {relay("mailto:someone", "t1"), std::nullopt},
  };
  for (const auto& [config, url] : cases) EXPECT_EQ(config.relayV2StatusURL(), url) << config.relayBaseURL;
}

}  // namespace direct_relay_endpoint_config_test
}  // namespace kestrova
