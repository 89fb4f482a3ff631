// The writer's requests as they leave the phone and its reading of the Mac's answers, against a
// loader that records what it is handed and answers as told.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "phone/lan/DirectLanMutationTestPeers.h"
#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_lan_mutation_client_test {

using namespace lan_testing;


// An ID or a name is a single segment, so a slash inside it must become %2F or it would split the
// path and reach another route. The percent sign is encoded as well, 100% becoming 100%25, so
// decoding gives back the same text. A colon stays as it is, while é turns into its two UTF-8
// bytes, C3 and A9.
TEST(DirectLanMutationClient, EncodesEachPathSegmentOnItsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b c", "a%2Fb%20c"},   {"é", "%C3%A9"},       {"100%", "100%25"},
      {"a&b:c?d", "a%26b:c%3Fd"}, {"-._~", "-._~"},     {"#[]@!$'()*+,;=", "%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%3D"},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(DirectLanMutationClient::encodedPathSegment(raw), encoded) << raw;
}

TEST(DirectLanMutationClient, SendsEachOperationToItsRouteUnderTheBasePath) {
  RecordingLoader recorder;
  recorder.answer = [](const Sent& sent) {
    // Every operation decodes its own result; the body is made to fit each.
    std::string body = updatedBody;
    if (sent.request.httpMethod == "POST") {
      // Both POST calls get this body, so the folder creation is also answered with the kind
      // "file". The test looks at the requests only and ignores the returned results.
      body = R"({"status":"created","itemID":"n1","parentID":"p","name":"x","kind":"file","size":0,"updatedAt":"2026-01-02T03:04:05Z"})";
    } else if (sent.request.httpMethod == "DELETE") {
      body = R"({"status":"deleted","itemID":"a/b c","deletedAt":"2026-01-02T03:04:05Z","disposition":"trashed"})";
    } else if (sent.request.httpMethod == "PATCH") {
      body = R"({"status":"moved","itemID":"i","parentID":"p","name":"n","updatedAt":"2026-01-02T03:04:05Z"})";
    }
    return DirectLanLoadedResponse{bytesOf(body), {"", 200, {}}};
  };
  // The base URL ends in a slash and the routes start with one; the expected paths show that just
  // one remains between "api" and "kestrova".
  const auto client = clientFor(plainEndpoint("http://mac.local:8080/api/"), recorder);
  client.replaceFileContent(ItemID("f1"), bytesOf("new"), std::string("base"));
  client.createFileContent(ItemID("p"), "a&b:c?d", bytesOf("x"));
  client.createFolder(ItemID("p"), "é");
  client.deleteItem(ItemID("a/b c"));
  client.moveItem(ItemID("i"), ItemID("p 2"), "new name");

  struct Expected {
    const char* method;
    const char* path;
    std::string body;
  };
  // Rows are matched to the recorded requests by position, so they must stay in the order of the
  // calls above. The move is the one operation here whose body is JSON built by the client; both
  // creations carry the name in the path instead.
  const Expected expected[] = {
      {"PUT", "/api/kestrova/v1/files/f1/content", "new"},
      {"POST", "/api/kestrova/v1/items/p/children/a%26b:c%3Fd/content", "x"},
      {"POST", "/api/kestrova/v1/items/p/children/%C3%A9/folder", ""},
      {"DELETE", "/api/kestrova/v1/items/a%2Fb%20c", ""},
      {"PATCH", "/api/kestrova/v1/items/i", R"({"parentID":"p 2","name":"new name"})"},
  };
  // Stops the test on a missing request, since the loop below indexes the recorded list by the
  // table's length.
  ASSERT_EQ(recorder.sent.size(), std::size(expected));
  for (std::size_t index = 0; index < std::size(expected); ++index) {
    const auto& sent = recorder.sent[index];
    EXPECT_EQ(sent.request.httpMethod, expected[index].method) << index;
    EXPECT_EQ(pathOf(sent.request.url), expected[index].path) << index;
    EXPECT_EQ(textOf(sent.body), expected[index].body) << index;
    EXPECT_TRUE(sent.request.httpBody.empty()) << "the body travels beside the request";
    EXPECT_EQ(sent.request.timeoutInterval, 15);
  }
  // Plain: bearer, optional base hash, the octet-stream label whatever the body holds, nothing else.
  EXPECT_EQ(headerNames(recorder.sent[0].request),
            (std::vector<std::string>{"Authorization", "X-Kestrova-Base-Content-Hash", "Content-Type"}));
  EXPECT_EQ(recorder.sent[0].request.value("Authorization"), "Bearer secret");
  EXPECT_EQ(recorder.sent[4].request.value("Content-Type"), "application/octet-stream");
  // A move has no base hash to send, so that header is missing altogether instead of being sent
  // empty.
  EXPECT_EQ(headerNames(recorder.sent[4].request), (std::vector<std::string>{"Authorization", "Content-Type"}));
}

// Each row gives one base URL and, if a relay version is set, a relay in front of it. The URL path
// is where the request really goes; the origin path is the route on the Mac, which a relayed
// request repeats in a header without the tunnel prefix.
TEST(DirectLanMutationClient, FormsOriginPathsAndRelayURLs) {
  struct Case {
    const char* baseURL;
    std::optional<std::int64_t> relayVersion;
    const char* relayBaseURL;
    const char* expectedURLPath;
    const char* expectedOriginPath;
  };
  // Version 2 uses the /v2/tunnels/.../origin form, while 1 and also 0 use the older-style
  // /kestrova-relay/v1 form. In the fifth row both base paths survive: "/base" from the relay,
  // then the tunnel prefix with "t 1" as "t%201", then "/api" from the Mac's own URL and the
  // route. Its origin path keeps "/api" but not "/base".
  const Case cases[] = {
      {"http://mac:1", std::nullopt, "", "/kestrova/v1/items/x", "/kestrova/v1/items/x"},
      {"http://mac:1/api/", std::nullopt, "", "/api/kestrova/v1/items/x", "/api/kestrova/v1/items/x"},
      {"http://mac:1", 1, "https://relay.example", "/kestrova-relay/v1/tunnels/t%201/kestrova/v1/items/x",
       "/kestrova/v1/items/x"},
      {"http://mac:1", 2, "https://relay.example", "/v2/tunnels/t%201/origin/kestrova/v1/items/x", "/kestrova/v1/items/x"},
      {"http://mac:1/api", 1, "https://relay.example/base/",
       "/base/kestrova-relay/v1/tunnels/t%201/api/kestrova/v1/items/x", "/api/kestrova/v1/items/x"},
      {"http://mac:1", 0, "https://relay.example", "/kestrova-relay/v1/tunnels/t%201/kestrova/v1/items/x",
       "/kestrova/v1/items/x"},
  };
  for (const auto& c : cases) {
    RecordingLoader recorder;
    recorder.answer = [](const Sent&) {
      return DirectLanLoadedResponse{bytesOf(R"({"status":"deleted","itemID":"x","deletedAt":"2026-01-02T03:04:05Z"})"), {"", 200, {}}};
    };
    auto config = plainEndpoint(c.baseURL);
    // Without a version the endpoint stays direct and the row's empty relay URL is never used.
    if (c.relayVersion) {
      config.relayTransport = DirectRelayEndpointConfig{c.relayBaseURL, "t 1", DeviceID("mac-1"), std::nullopt, *c.relayVersion};
    }
    clientFor(config, recorder).deleteItem(ItemID("x"));
    ASSERT_EQ(recorder.sent.size(), 1u) << c.baseURL;
    const auto& request = recorder.sent[0].request;
    EXPECT_EQ(pathOf(request.url), c.expectedURLPath) << c.baseURL;
    if (c.relayVersion) {
      EXPECT_EQ(URLComponents::parse(request.url)->host, "relay.example");
      EXPECT_EQ(request.value("X-Kestrova-Relay-Tunnel-ID"), "t 1") << "the header carries the tunnel unencoded";
      EXPECT_EQ(request.value("X-Kestrova-Relay-Target-Device-ID"), "mac-1");
      EXPECT_EQ(request.value("X-Kestrova-Relay-Origin-Path"), c.expectedOriginPath);
      EXPECT_FALSE(request.value("Authorization")) << "the bearer never goes to the relay";
      EXPECT_FALSE(request.value("X-Kestrova-Relay-Authorization")) << "no relay token configured";
    }
  }
}

TEST(DirectLanMutationClient, RefusesABaseURLWithoutHostBeforeSending) {
  RecordingLoader recorder;
  // Each of these lacks a host in a different way: a single slash after the scheme leaves only a
  // path, the second has no scheme either, and the third has a scheme that takes no host. The
  // error must quote the text exactly as configured.
  for (const std::string url : {"http:/no-host", "not a url", "mailto:someone@example.com"}) {
    try {
      clientFor(plainEndpoint(url), recorder).deleteItem(ItemID("x"));
      // Reached only when the call did not throw, so a URL that is wrongly accepted fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << url;
    } catch (const DirectLanMutationClientError& error) {
      EXPECT_EQ(error, DirectLanMutationClientError::invalidBaseURL(url));
      EXPECT_EQ(error.message(), "Invalid computer endpoint URL: " + url);
    }
  }
  // With a relay the request goes to the relay's URL, so that one has to pass the same check. The
  // last expectation covers all four attempts: nothing may have reached the loader.
  auto relayed = plainEndpoint();
  relayed.relayTransport = DirectRelayEndpointConfig{"relay-without-scheme", "t", DeviceID("m"), std::nullopt, 2};
  EXPECT_THROW(clientFor(relayed, recorder).deleteItem(ItemID("x")), DirectLanMutationClientError);
  EXPECT_TRUE(recorder.sent.empty());
}

// An empty string counts as absent for the bearer token, the base hash and the relay token alike.
// Otherwise the Mac or the relay would get headers such as "Bearer " with nothing behind it.
TEST(DirectLanMutationClient, SendsBaseHashAndTokensOnlyWhenNotEmpty) {
  RecordingLoader recorder;
  // The first two calls differ only in an empty against a missing base hash, and must produce the
  // same headers.
  clientFor(plainEndpoint("http://mac:1", ""), recorder).replaceFileContent(ItemID("f"), Bytes(), std::string());
  clientFor(plainEndpoint("http://mac:1", ""), recorder).replaceFileContent(ItemID("f"), Bytes(), std::nullopt);
  auto relayed = plainEndpoint("http://mac:1", "token");
  relayed.relayTransport = DirectRelayEndpointConfig{"https://relay", "t", DeviceID("m"), std::string(""), 2};
  // The bearer is set here but the relay token is empty, so the expected list holds neither
  // authorization header. The next call changes just the relay token, which makes the relay's own
  // authorization header appear.
  clientFor(relayed, recorder).replaceFileContent(ItemID("f"), Bytes(), std::string("h"));
  relayed.relayTransport->relayAccessToken = "relay-token";
  clientFor(relayed, recorder).replaceFileContent(ItemID("f"), Bytes(), std::string("h"));
  ASSERT_EQ(recorder.sent.size(), 4u);
  EXPECT_EQ(headerNames(recorder.sent[0].request), std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(headerNames(recorder.sent[1].request), std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(headerNames(recorder.sent[2].request),
            (std::vector<std::string>{"X-Kestrova-Base-Content-Hash", "X-Kestrova-Relay-Tunnel-ID",
                                      "X-Kestrova-Relay-Target-Device-ID", "X-Kestrova-Relay-Mode",
                                      "X-Kestrova-Relay-Origin-Path", "Content-Type"}));
  EXPECT_EQ(recorder.sent[3].request.value("X-Kestrova-Relay-Authorization"), "Bearer relay-token");
  EXPECT_EQ(recorder.sent[3].request.value("X-Kestrova-Relay-Mode"), "encrypted-pass-through");
}

// A 2xx answer is decoded, 409 becomes a conflict, 429 becomes a quota error only behind a relay,
// and the other statuses listed are reported by number. The body cannot rescue a failed status:
// the 500 row carries a valid update and is still an error.
TEST(DirectLanMutationClient, MapsTheAnswerStatus) {
  struct Case {
    int status;
    std::string body;
    bool relay;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> baseHash;
    std::optional<DirectLanMutationClientError> expected;  // nothing: decoded
  };
  // Errors show the path with its space unencoded, unlike the request URL. Behind a relay they
  // show the full tunnel path and not just the route on the Mac.
  const std::string path = "/kestrova/v1/files/f 1/content";
  const std::string relayPath = "/v2/tunnels/t/origin/kestrova/v1/files/f 1/content";
  // In a conflict the base hash from the answer wins over the caller's: "theirs" replaces "mine",
  // and "mine" is used when the answer has none or is not JSON. A conflict with an unreadable or
  // empty body therefore remains a conflict. For 429, the direct row carries a relay header and
  // still gives the plain status error, while the relay rows read " 1048576 " as 1048576 and leave
  // a missing limit empty.
  const Case cases[] = {
      {200, updatedBody, false, {}, std::nullopt, std::nullopt},
      {204, updatedBody, false, {}, std::nullopt, std::nullopt},
      {200, "", false, {}, std::nullopt, DirectLanMutationClientError::invalidResponse()},
      {200, R"({"status":"updated","itemID":"","size":3,"contentHash":"a","updatedAt":"2026-01-02T03:04:05Z"})", false, {},
       std::nullopt, DirectLanMutationClientError::invalidResponse()},
      {409, R"({"status":"conflict","itemID":"f1","currentContentHash":"cur","reason":"changed"})", false, {},
       std::string("mine"), DirectLanMutationClientError::conflict(path, ItemID("f1"), std::string("mine"), std::string("cur"))},
      {409, R"({"status":"conflict","baseContentHash":"theirs","reason":"changed"})", false, {}, std::string("mine"),
       DirectLanMutationClientError::conflict(path, std::nullopt, std::string("theirs"), std::nullopt)},
      {409, "not json", false, {}, std::string("mine"),
       DirectLanMutationClientError::conflict(path, std::nullopt, std::string("mine"), std::nullopt)},
      {409, "", false, {}, std::nullopt, DirectLanMutationClientError::conflict(path, std::nullopt, std::nullopt, std::nullopt)},
      {429, "", false, {{"X-Kestrova-Relay-Relayed-Bytes", "5"}}, std::nullopt,
       DirectLanMutationClientError::invalidHTTPStatus(429, path)},
      {429, "", true, {{"X-Kestrova-Relay-Relayed-Bytes", " 1048576 "}}, std::nullopt,
       DirectLanMutationClientError::relayQuotaExceeded(relayPath, 1048576, std::nullopt)},
      {429, "", true, {{"X-Kestrova-Relay-Relayed-Bytes", "1048576"}, {"X-Kestrova-Relay-Byte-Limit", "1000000"}},
       std::nullopt, DirectLanMutationClientError::relayQuotaExceeded(relayPath, 1048576, 1000000)},
      {101, "", false, {}, std::nullopt, DirectLanMutationClientError::invalidHTTPStatus(101, path)},
      {304, "", false, {}, std::nullopt, DirectLanMutationClientError::invalidHTTPStatus(304, path)},
      {404, "", false, {}, std::nullopt, DirectLanMutationClientError::invalidHTTPStatus(404, path)},
      {500, updatedBody, false, {}, std::nullopt, DirectLanMutationClientError::invalidHTTPStatus(500, path)},
  };
  for (const auto& c : cases) {
    RecordingLoader recorder;
    recorder.answer = [&](const Sent&) { return DirectLanLoadedResponse{bytesOf(c.body), {"", c.status, c.headers}}; };
    auto config = plainEndpoint();
    if (c.relay) config.relayTransport = DirectRelayEndpointConfig{"https://relay", "t", DeviceID("m"), std::nullopt, 2};
    const auto client = clientFor(config, recorder);
    try {
      const auto result = client.replaceFileContent(ItemID("f 1"), bytesOf("x"), c.baseHash);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_FALSE(c.expected) << c.status << " " << c.body;
      // The ID is taken from the answer: the request named "f 1", the Mac replied with "f1".
      EXPECT_EQ(result.itemID, ItemID("f1"));
    } catch (const DirectLanMutationClientError& error) {
      // Must be an ASSERT, because the next line dereferences the expected error, which is empty
      // for rows that should decode.
      ASSERT_TRUE(c.expected) << c.status << ": " << error.what();
      EXPECT_EQ(error, *c.expected) << c.status << ": " << error.what() << " vs " << c.expected->what();
    }
  }
}

// Optional parts that are absent leave no trace in the text, not even an empty label. The byte
// counts of a quota error come as a pair: with 1048576 relayed bytes but no limit, neither number
// is printed.
TEST(DirectLanMutationClient, DescribesItsErrors) {
  EXPECT_STREQ(DirectLanMutationClientError::conflict("/p", std::nullopt, std::string("b"), std::nullopt).what(),
               "The file on the computer changed before this write could be applied, path=/p, baseContentHash=b");
  EXPECT_STREQ(DirectLanMutationClientError::conflict("/p", ItemID("i"), std::string("b"), std::string("c")).what(),
               "The file on the computer changed before this write could be applied, path=/p, itemID=i, baseContentHash=b, "
               "currentContentHash=c");
  EXPECT_STREQ(DirectLanMutationClientError::relayQuotaExceeded("/p", 1048576, 1000000).what(),
               "Kestrova Relay quota exceeded for /p (1048576/1000000 bytes relayed)");
  EXPECT_STREQ(DirectLanMutationClientError::relayQuotaExceeded("/p", 1048576, std::nullopt).what(),
               "Kestrova Relay quota exceeded for /p");
  EXPECT_STREQ(DirectLanMutationClientError::invalidHTTPStatus(429, "/p").what(), "Computer endpoint returned HTTP 429 for /p");
  // The item ID takes part in the comparison. The status table above relies on this, since it
  // tells errors apart with == alone.
  EXPECT_NE(DirectLanMutationClientError::conflict("/p", std::nullopt, std::nullopt, std::nullopt),
            DirectLanMutationClientError::conflict("/p", ItemID("i"), std::nullopt, std::nullopt));
  EXPECT_EQ(DirectLanMutationClientError::invalidResponse(), DirectLanMutationClientError::invalidResponse());
}

TEST(DirectLanMutationClient, SealsAndSignsOnTheEncryptedTransport) {
  const SealedMac mac;
  RecordingLoader recorder;
  const std::string origin = "/kestrova/v1/files/f1/content";
  Bytes plaintext;
  // The loader plays the Mac: it opens the sealed request, keeps the plaintext for the check below
  // and seals its answer for the same route. The call returns a result only if the client can open
  // that answer again.
  recorder.answer = [&](const Sent& sent) {
    plaintext = mac.openRequest(sent, origin);
    return mac.sealedAnswer(sent, origin, updatedBody);
  };
  const auto result = clientFor(mac.endpoint(), recorder).replaceFileContent(ItemID("f1"), bytesOf("secret bytes"),
                                                                             std::string("base"));
  EXPECT_EQ(result.contentHash, "abc");
  EXPECT_EQ(textOf(plaintext), "secret bytes");
  const auto& request = recorder.sent.at(0).request;
  // The bearer header is absent here, and signature headers take its place. The base hash still
  // travels as a header, outside the sealed body. The list is compared in order, so adding a
  // header or moving one needs a change here too.
  EXPECT_EQ(headerNames(request),
            (std::vector<std::string>{"X-Kestrova-Base-Content-Hash", "X-Kestrova-Transport", "X-Kestrova-Session-ID",
                                      "X-Kestrova-Sender-Device-ID", "X-Kestrova-Recipient-Device-ID",
                                      "X-Kestrova-Sequence", "Content-Type", "X-Kestrova-Auth",
                                      "X-Kestrova-Auth-Device-ID", "X-Kestrova-Auth-Timestamp",
                                      "X-Kestrova-Auth-Body-SHA256", "X-Kestrova-Auth-Signature"}));
  EXPECT_EQ(request.value("Content-Type"), "application/vnd.kestrova.direct-envelope+json");
  EXPECT_EQ(request.value("X-Kestrova-Auth-Timestamp"), "1800000000");
  // Hashes the body as it was sent, which is the sealed envelope and not "secret bytes". The Mac
  // can thus compare the digest before it opens anything.
  const auto digest = Sha256::hash(recorder.sent[0].body);
  EXPECT_EQ(request.value("X-Kestrova-Auth-Body-SHA256"), Hex::encode(ByteView(digest.data(), digest.size())));
}

TEST(DirectLanMutationClient, RefusesWhatCannotBeSealedOrOpened) {
  const SealedMac mac;
  {
    // Without the Mac's public key nothing can be sealed, and the call must fail instead of
    // falling back to a plain request. That holds for a folder creation too, although it has no
    // content of its own.
    RecordingLoader recorder;
    EXPECT_EQ(
        [&] {
          try {
            clientFor(mac.endpoint(false), recorder).createFolder(ItemID("p"), "n");
          } catch (const DirectLanMutationClientError& error) {
            return error.errorCase();
          }
          // Returned when the call did not throw. It differs from the expected case, so the
          // comparison fails.
          return DirectLanMutationClientError::Case::invalidResponse;
        }(),
        DirectLanMutationClientError::Case::missingMacPublicKeyForEncryptedUpload);
    EXPECT_TRUE(recorder.sent.empty());
  }
  const std::string origin = "/kestrova/v1/files/f1/content";
  // The label must begin with the exact envelope type: parameters may follow, as in ";
  // charset=utf-8", but other capitals or a leading space are refused. The body is properly sealed
  // in each row, so the label alone decides.
  const std::pair<const char*, bool> contentTypes[] = {
      {"application/vnd.kestrova.direct-envelope+json; charset=utf-8", true},
      {"application/vnd.kestrova.direct-envelope+json", true},
      {"application/json", false},
      {"Application/Vnd.Kestrova.Direct-Envelope+JSON", false},
      {" application/vnd.kestrova.direct-envelope+json", false},
      {"", false},
  };
  for (const auto& [contentType, opens] : contentTypes) {
    RecordingLoader recorder;
    recorder.answer = [&](const Sent& sent) { return mac.sealedAnswer(sent, origin, updatedBody, contentType); };
    try {
      clientFor(mac.endpoint(), recorder).replaceFileContent(ItemID("f1"), bytesOf("x"), std::nullopt);
      EXPECT_TRUE(opens) << contentType;
    } catch (const DirectLanMutationClientError& error) {
      EXPECT_FALSE(opens) << contentType;
      // The error names the route on the Mac that gave the answer.
      EXPECT_EQ(error, DirectLanMutationClientError::missingEncryptedTransportEnvelope(origin));
    }
  }
  auto badKey = mac.endpoint();
  badKey.encryptedTransport->clientPrivateKeyRawRepresentation = Bytes(32, 0);
  RecordingLoader recorder;
  // A failure while signing surfaces as the authentication error itself, not wrapped in the
  // client's own error type, and it comes before the loader is called, so nothing is sent.
  EXPECT_THROW(clientFor(badKey, recorder).replaceFileContent(ItemID("f1"), bytesOf("x"), std::nullopt),
               DirectPairedRequestAuthError);
  EXPECT_TRUE(recorder.sent.empty());
}

TEST(DirectLanUploadLoaders, PinsHttpsOnlyAndSendsNoBodyWithAGet) {
  std::vector<Sent> pooled;
  // Stands in for the pooled transport and records what it is given, so the number of entries
  // tells which requests took that way.
  const DirectLanUploadLoader fakePool = [&](const DirectLanURLRequest& request, const Bytes& body) {
    pooled.push_back({request, body});
    return DirectLanLoadedResponse{{}, {request.url, 204, {}}};
  };
  // Well-formed as a SHA-256 in hex, 64 digits, so the loader accepts the pin and the URL's scheme
  // decides what happens.
  const DirectLanServerTrustPolicy pinned{std::string(64, 'a')};
  // One request object serves all the calls and keeps its earlier changes. The last two calls are
  // therefore still PUT requests, with only the URL replaced.
  DirectLanURLRequest request;
  request.url = "http://mac.local:8080/kestrova/v1/items/x";
  request.httpMethod = "PUT";
  DirectLanUploadLoaders::defaultUploadLoader(pinned, fakePool)(request, bytesOf("body"));
  request.httpMethod = "GET";
  DirectLanUploadLoaders::defaultUploadLoader(pinned, fakePool)(request, bytesOf("body"));
  request.url = "https://relay.example/v2/tunnels/t/origin/kestrova/v1/items/x";
  request.httpMethod = "PUT";
  // The scheme alone does not keep a request off the pool: this one is https, but its trust policy
  // holds no pin.
  DirectLanUploadLoaders::defaultUploadLoader({}, fakePool)(request, bytesOf("body"));
  ASSERT_EQ(pooled.size(), 3u) << "without a pin, or on plain http, the pool carries the request";
  EXPECT_EQ(textOf(pooled[0].body), "body");
  // The GET was handed the same "body" text as the PUT before it; the loader dropped it on the way
  // to the pool.
  EXPECT_TRUE(pooled[1].body.empty());

  // An https URL with a pin never reaches the pool; a malformed pin is refused before anything.
  request.url = "https://127.0.0.1:" + std::to_string(1) + "/kestrova/v1/items/x";
  // The pinned way really tries to connect, here to port 1 of this machine. Which error comes out
  // does not matter, so any exception is accepted, and the unchanged count at the end shows that
  // the pool was not used as a fallback.
  EXPECT_ANY_THROW(DirectLanUploadLoaders::defaultUploadLoader(pinned, fakePool)(request, bytesOf("body")));
  EXPECT_THROW(DirectLanUploadLoaders::defaultUploadLoader(DirectLanServerTrustPolicy{std::string("zz")}, fakePool)(
                   request, bytesOf("body")),
               DirectLanServerTrustPolicyError);
  EXPECT_EQ(pooled.size(), 3u);
}

// Eight threads share one client, so its numbering has to hold across simultaneous calls. Two
// requests with the same number could not be told apart by it.
TEST(DirectLanMutationClient, ConcurrentCallsCarryDifferentSequenceNumbers) {
  const SealedMac mac;
  RecordingLoader recorder;
  recorder.answer = [&](const Sent& sent) { return mac.sealedAnswer(sent, "/kestrova/v1/files/f1/content", updatedBody); };
  const auto client = clientFor(mac.endpoint(), recorder);
  std::vector<std::thread> callers;
  for (int index = 0; index < 8; ++index) {
    callers.emplace_back([&] { client.replaceFileContent(ItemID("f1"), bytesOf("x"), std::nullopt); });
  }
  // The threads hold references to the client and the recorder, and the list of requests is read
  // without a lock below, so all of them must have finished first.
  for (auto& caller : callers) caller.join();
  // A set drops duplicates: a single number used twice would leave 7 entries instead of 8. A
  // request without the header makes value() throw, which fails the test as well.
  std::set<std::string> sequences;
  for (const auto& sent : recorder.sent) sequences.insert(sent.request.value("X-Kestrova-Sequence").value());
  EXPECT_EQ(sequences.size(), 8u);
}

}  // namespace direct_lan_mutation_client_test
}  // namespace kestrova
