/*
 * Tests an HTTPS client that accepts a server by its pinned certificate, from the request bytes
 * through the parsed reply to whole exchanges with a scripted TLS peer on loopback. A URL or reply
 * of the wrong form is reported as invalidResponse, while connection, handshake, deadline and stop
 * failures arrive as a URLError. The end of a reply is marked by the peer closing, not by
 * Content-Length. That is why requests ask for the close by default and why a peer that stays open
 * runs into the deadline.
 */
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"

#include <gtest/gtest.h>

#include <thread>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"

#include "platform/net/URLError.h"
#include "support/ScriptedTLSPeer.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace direct_lan_pinned_https_data_loader_test {

using Error = DirectLanSnapshotDownloaderError;

TEST(DirectLanPinnedHTTPSDataLoader, RefusesWhatItCannotPinBeforeSendingAnything) {
  const DirectLanServerTrustPolicy pinned{std::string(64, 'a')};
  // With nothing listening there, a connection error proves that the URL passed the checks and the
  // loader went on to dial. The refused URLs must fail earlier, with the other error type.
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  struct Case {
    std::string url;
    std::optional<URLErrorCode> code;  // nothing: refused as invalidResponse
  };
  // Ports 0 and 70000 fall outside 1 to 65535 and are refused before connecting. The scheme is
  // compared without regard to case, so "HTTPS" gets as far as the closed port.
  const Case cases[] = {
      {"http://127.0.0.1:8080/kestrova/v2/pair", std::nullopt},  // a body in clear: never
      {"not a url", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https://127.0.0.1:70000/", std::nullopt},
      {"https://127.0.0.1:0/", std::nullopt},
      {"https://127.0.0.1:" + closedPort + "/", URLErrorCode::cannotConnectToHost},
      {"HTTPS://127.0.0.1:" + closedPort + "/", URLErrorCode::cannotConnectToHost},
  };
  for (const auto& c : cases) {
    DirectLanURLRequest request;
    request.url = c.url;
    request.timeoutInterval = 5;
    try {
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, pinned);
      ADD_FAILURE() << c.url << " was loaded";
    } catch (const URLError& error) {
      // Wrapping the code in an optional makes this fail as well when a case that expected
      // invalidResponse ends in a URLError.
      EXPECT_EQ(std::optional(error.code()), c.code) << c.url << ": " << error.what();
    } catch (const Error& error) {
      EXPECT_FALSE(c.code) << c.url << ": " << error.what();
      EXPECT_EQ(error, Error::invalidResponse()) << c.url;
    }
  }
}

TEST(DirectLanPinnedHTTPSDataLoader, ParsesWhatTheServerSentUntilItClosed) {
  struct Case {
    const char* label;
    std::string received;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A body of 5 bytes under a Content-Length of 99 is taken as it is, since the close ended it. In
  // the chunked reply the sizes 5 and 6 cover "hello" and " world", and the ";x=1" extension is
  // ignored. The binary case needs explicit lengths because its zero byte would end a plain
  // literal: 19 bytes of head plus 6 of body make 25.
  const Case cases[] = {
      {"length not consulted", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\n\r\nhello", 200,
       "hello", {{"Content-Type", "text/plain"}, {"Content-Length", "99"}}},
      {"1.0 without reason", "HTTP/1.0 404\r\n\r\n", 404, "", {}},
      {"runs of spaces", "  HTTP/1.1   204   No   Content\r\n\r\n", 204, "", {}},
      {"later field wins, blanks trimmed, no colon skipped",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nno colon here\r\nx-a:   2  \r\n\r\n", 200, "", {{"x-a", "2"}}},
      {"interim head skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n\r\nmade", 201, "made", {}},
      {"chunked joined", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
       200, "hello world", {{"Transfer-Encoding", "Chunked"}}},
      {"binary body", std::string("HTTP/1.1 200 OK\r\n\r\n\0\xff\r\n\r\n", 25), 200, std::string("\0\xff\r\n\r\n", 6), {}},
  };
  for (const auto& c : cases) {
    const auto parsed = DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(bytesOf(c.received), "https://mac/x");
    EXPECT_EQ(parsed.response.statusCode, c.status) << c.label;
    EXPECT_EQ(textOf(parsed.body), c.body) << c.label;
    EXPECT_EQ(parsed.response.headers, c.headers) << c.label;
    EXPECT_EQ(parsed.response.url, "https://mac/x") << c.label;
  }

  // These are malformed for good: a head without its closing blank line, a status that is missing
  // or not a number, and a chunk size that is not hexadecimal.
  for (const std::string refused : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n", "HTTP/1.1\r\n\r\n",
                                    "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 OK 200\r\n\r\n",
                                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    try {
      DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(bytesOf(refused), "https://mac/x");
      ADD_FAILURE() << refused << " parsed";
    } catch (const Error& error) {
      EXPECT_EQ(error, Error::invalidResponse()) << refused;
    }
  }
  // Here the framing is valid but the chunk promises 5 bytes and brings 3. That is reported as a
  // lost connection, so a caller can tell a broken transfer from a server that sends nonsense.
  try {
    DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(
        bytesOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"), "https://mac/x");
    ADD_FAILURE() << "a cut chunk parsed";
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::networkConnectionLost) << error.what();
  }
}

TEST(DirectLanPinnedHTTPSDataLoader, ReadsUntilThePinnedPeerCloses) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  DirectLanURLRequest request;
  // Short because the silent peer below has to use up the whole interval.
  request.timeoutInterval = 1;
  {  // An answer and a close: the body as sent; the head asked for the close and named the port.
    const testing::ScriptedTLSPeer peer(answer, true);
    request.url = peer.url("/kestrova/v1/snapshot");
    const auto loaded = DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, {peer.pin()});
    EXPECT_EQ(loaded.response.statusCode, 200);
    EXPECT_EQ(textOf(loaded.body), "hello");
    EXPECT_EQ(peer.received(), "GET /kestrova/v1/snapshot HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: 127.0.0.1:" +
                                   std::to_string(peer.port()) + "\r\n\r\n");
  }
  {  // Another certificate: the handshake fails and no request byte leaves.
    const testing::ScriptedTLSPeer peer(answer, true);
    request.url = peer.url("/");
    try {
      // The pin has the right length but belongs to no certificate here, so only the comparison
      // can fail. The empty record of the peer then shows that the request was held back until the
      // handshake had succeeded.
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, {std::string(64, 'e')});
      ADD_FAILURE() << "a certificate that is not pinned was trusted";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::secureConnectionFailed) << error.what();
    }
    EXPECT_EQ(peer.received(), "");
  }
  {  // A whole answer on a connection the peer never closes: the deadline ends the wait.
    const testing::ScriptedTLSPeer peer(answer, false);
    request.url = peer.url("/");
    try {
      // All 5 announced bytes have arrived by then, yet the reply is not accepted, because only
      // the close completes it.
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, {peer.pin()});
      ADD_FAILURE() << "an answer without its close was taken";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::timedOut) << error.what();
    }
    // A stop request ends it long before its deadline.
    std::stop_source stop;
    // Raised so that the deadline cannot be what ends the exchange. The stop comes after 300 ms,
    // and the 30-second bound below lies well between the two.
    request.timeoutInterval = 60;
    request.stopToken = stop.get_token();
    // Declared after the stop source, so it is destroyed first; its destructor joins the thread
    // while the source it refers to still exists.
    const std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
      DirectLanPinnedHTTPSDataLoader::responseData(request, Bytes{}, {peer.pin()});
      ADD_FAILURE() << "a stopped exchange went on";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::cancelled) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

// Fields are sorted by name without regard to case, which makes the whole head comparable as one
// string. An absent body and an empty one differ: only the empty one produces a Content-Length.
TEST(DirectLanPinnedHTTPSDataLoader, RequestHeadIsSortedWithTheHostPortRule) {
  const auto head = [](DirectLanURLRequest request, const std::optional<Bytes>& body = std::nullopt,
                       bool keepAlive = false) {
    // The host is dereferenced unchecked, so each URL given to this helper must parse and have
    // one.
    const auto url = URLComponents::parse(request.url);
    return textOf(DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(request, *url->host, body, keepAlive));
  };
  // An empty method becomes GET and a missing path becomes "/". The fragment is not sent.
  DirectLanURLRequest get;
  get.url = "HTTPS://mac.local#fragment";
  get.httpMethod = "";
  EXPECT_EQ(head(get), "GET / HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: mac.local\r\n\r\n");

  DirectLanURLRequest put;
  put.url = "https://10.0.0.2:8443/kestrova/v1/a%20b?x=1";
  put.httpMethod = "PUT";
  // Fields that govern the connection are replaced whatever the caller sets: the host comes from
  // the URL, Connection from the keepAlive argument, and the length from the real body, 2 instead
  // of 99. Accept is only a default, so the caller's value wins there.
  put.headers = {{"content-type", "application/json"}, {"host", "forged"}, {"Connection", "upgrade"},
                 {"accept", "application/json"}, {"Content-Length", "99"}, {"X-Kestrova-Sequence", "7"}};
  EXPECT_EQ(head(put, bytesOf("{}"), true),
            "PUT /kestrova/v1/a%20b?x=1 HTTP/1.1\r\nAccept: application/json\r\nConnection: keep-alive\r\n"
            "Content-Length: 2\r\ncontent-type: application/json\r\nHost: 10.0.0.2:8443\r\n"
            "X-Kestrova-Sequence: 7\r\n\r\n{}");

  // Port 443 is the default for https and is left out of Host, and a question mark with no query
  // after it disappears.
  DirectLanURLRequest empty;
  empty.url = "https://mac.local:443/p?";
  EXPECT_EQ(head(empty, Bytes{}),
            "GET /p HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nContent-Length: 0\r\nHost: mac.local\r\n\r\n");

  // Which port may be dropped depends on the scheme: 443 vanishes under https but stays under
  // http, where 80 is the default. An IPv6 host keeps its brackets, which separate the address
  // from the port.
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
  // Line breaks inside a value would end the field and begin another one on the wire, so building
  // the head must throw instead of sending it.
  forged.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_THROW(head(forged), URLError);
}

}  // namespace direct_lan_pinned_https_data_loader_test
}  // namespace kestrova
