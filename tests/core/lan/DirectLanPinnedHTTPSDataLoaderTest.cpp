/*
 * Checks the pinned loader from two sides without starting an agent. The first test sends URLs
 * through the whole load and expects a specific URLError for each. The second calls the request
 * builder and the Host rule directly and compares the exact bytes, so a change in header order,
 * spelling or defaults shows up at once.
 */
#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"

#include <gtest/gtest.h>

#include "platform/net/URLError.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace {

TEST(DirectLanPinnedHTTPSDataLoader, RefusesWhatItCannotPinBeforeSendingAnything) {
  const DirectLanServerTrustPolicy pinned{std::string(64, 'a')};
  struct Case {
    std::string url;
    URLErrorCode code;
  };
  // The first two fail on the URL alone; the third is well formed and fails only when the
  // connection is refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080/kestrova/v2/pair", URLErrorCode::unsupportedURL},  // a body in clear: never
      {"not a url", URLErrorCode::badURL},
      {"https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/", URLErrorCode::cannotConnectToHost},
  };
  for (const auto& c : cases) {
    DirectLanURLRequest request;
    request.url = c.url;
    request.timeoutInterval = 5;
    try {
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, pinned);
      ADD_FAILURE() << c.url << " was loaded";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), c.code) << c.url << ": " << error.what();
    }
  }
}

TEST(DirectLanPinnedHTTPSDataLoader, RequestHeadIsSortedWithTheHostPortRule) {
  // The URL must parse and have a host, because both are dereferenced unchecked.
  const auto head = [](DirectLanURLRequest request, const std::optional<Bytes>& body = std::nullopt,
                       bool keepAlive = false) {
    const auto url = URLComponents::parse(request.url);
    return textOf(DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(request, *url->host, body, keepAlive));
  };
  DirectLanURLRequest get;
  get.url = "HTTPS://mac.local#fragment";
  get.httpMethod = "";
  // An empty method becomes GET, an empty path becomes "/", and the fragment is dropped. Without a
  // body there is no Content-Length.
  EXPECT_EQ(head(get), "GET / HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: mac.local\r\n\r\n");

  DirectLanURLRequest put;
  put.url = "https://10.0.0.2:8443/kestrova/v1/a%20b?x=1";
  put.httpMethod = "PUT";
  // The caller's Host, Connection and Content-Length are replaced by computed values, whatever
  // their case, while its accept value replaces the default.
  put.headers = {{"content-type", "application/json"}, {"host", "forged"}, {"Connection", "upgrade"},
                 {"accept", "application/json"}, {"Content-Length", "99"}, {"X-Kestrova-Sequence", "7"}};
  // Sorting ignores case: content-type comes before Host, although a lower-case "c" follows "H" in
  // ASCII. The length is 2, for "{}", and not the caller's 99.
  EXPECT_EQ(head(put, bytesOf("{}"), true),
            "PUT /kestrova/v1/a%20b?x=1 HTTP/1.1\r\nAccept: application/json\r\nConnection: keep-alive\r\n"
            "Content-Length: 2\r\ncontent-type: application/json\r\nHost: 10.0.0.2:8443\r\n"
            "X-Kestrova-Sequence: 7\r\n\r\n{}");

  DirectLanURLRequest empty;
  empty.url = "https://mac.local:443/p?";
  // An empty body still writes Content-Length: 0, unlike a missing one. The bare "?" and the
  // default port disappear.
  EXPECT_EQ(head(empty, Bytes{}),
            "GET /p HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nContent-Length: 0\r\nHost: mac.local\r\n\r\n");

  // A port is left out only when it is the default of its own scheme, so http on 443 keeps it.
  // IPv6 brackets stay.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://h", "h"},          {"https://h:443", "h"},        {"https://h:8443", "h:8443"},
      {"http://h:80", "h"},        {"http://h:443", "h:443"},     {"HTTPS://[::1]:9", "[::1]:9"},
  };
  for (const auto& [url, expected] : hosts) {
    const auto components = URLComponents::parse(url);
    EXPECT_EQ(DirectLanPinnedHTTPSDataLoader::hostHeader(*components, *components->host), expected) << url;
  }

  DirectLanURLRequest forged;
  forged.url = "https://h/";
  // The line break would end X-A early and turn the rest into a header of its own, so building the
  // head must throw.
  forged.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_THROW(head(forged), URLError);
}

}  // namespace
}  // namespace kestrova
