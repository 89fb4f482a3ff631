// The downloader's requests: URLs on the direct and relayed routes, the header set of each kind of
// endpoint, and the checks on an answer before it is opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace direct_lan_snapshot_downloader_request_test {

using Error = DirectLanSnapshotDownloaderError;

// The static is created on first use and then shared, so the key that signs a request and the
// public key that checks it belong together. It differs from run to run.
const P256PrivateKey& phoneKey() {
  static const P256PrivateKey key = P256PrivateKey::generate();
  return key;
}

// Passing macIdentityKey makes the downloader ask for signed answers, which shows up as one more
// request header.
DirectLanEncryptedTransportConfig sealed(std::optional<Bytes> macIdentityKey = std::nullopt) {
  return DirectLanEncryptedTransportConfig(DirectTransportSessionID("session-1"), DeviceID("phone-1"), DeviceID("mac-1"),
                                           phoneKey().rawRepresentation(), std::nullopt, std::move(macIdentityKey));
}

// The default tunnel contains a space and the default base ends in a slash, so escaping and
// joining are both exercised by any URL built from them.
DirectRelayEndpointConfig relay(std::int64_t version, std::optional<std::string> token = "relay-token",
                                std::string base = "https://relay.example/r/", std::string tunnel = "T 1") {
  return {std::move(base), std::move(tunnel), DeviceID("mac-1"), std::move(token), version};
}

// The parameter order differs from the field order: here the relay comes before the encryption
// settings, while the config takes encryption, then the trust policy, then the relay.
DirectLanEndpointConfig endpoint(std::string baseURL, std::string bearer = "",
                                 std::optional<DirectRelayEndpointConfig> relayTransport = std::nullopt,
                                 std::optional<DirectLanEncryptedTransportConfig> encrypted = std::nullopt) {
  return {std::move(baseURL), std::move(bearer), NetworkTransferPolicy::onDemand(), std::move(encrypted),
          DirectLanServerTrustPolicy{}, std::move(relayTransport)};
}

DirectLanSnapshotDownloader downloaderFor(DirectLanEndpointConfig config, DirectLanDataLoader loader = {}) {
  // Tests that only build requests pass no loader. This one throws, so an unexpected load cannot
  // go unnoticed.
  if (!loader) loader = [](const DirectLanURLRequest&) -> DirectLanLoadedResponse { throw std::logic_error("no load"); };
  // Each downloader gets its own counter, so its first sealed request is number 1. The clock
  // stands still, which gives the signature test a known signing time.
  return DirectLanSnapshotDownloader(std::move(config), std::move(loader),
                                     std::make_shared<DirectPairedRequestInMemorySequence>(),
                                     [] { return dates::fromWholeSeconds(1'800'000'000); }, {});
}

TEST(DirectLanSnapshotDownloaderRequest, URLsOfTheDirectAndRelayedRoutes) {
  struct Case {
    const char* label;
    DirectLanEndpointConfig config;
    std::string path;
    std::string apiVersion;
    std::string url;
    std::string originPath;
  };
  // A query on the base URL is dropped, one on the path is kept. The URL keeps %20 from the base
  // path while the origin path has it decoded. Relay version 1 escapes the query into the path, so
  // "?since=5" becomes "%3Fsince%3D5"; version 2 leaves it a real query, and version 3 is treated
  // like 2. A bare "?" disappears from the version 2 URL but stays in the origin path. In a tunnel
  // name "%" and "/" are escaped, so "a%b/c" stays one path segment.
  const Case cases[] = {
      {"base path", endpoint("https://mac.local:8443/p/"), "snapshot", "v1", "https://mac.local:8443/p/kestrova/v1/snapshot",
       "/p/kestrova/v1/snapshot"},
      {"leading slash", endpoint("https://mac.local:8443/p/"), "/snapshot/", "v1",
       "https://mac.local:8443/p/kestrova/v1/snapshot", "/p/kestrova/v1/snapshot"},
      {"query", endpoint("http://10.0.0.2:8080?old=1"), "changes?since=5", "v2",
       "http://10.0.0.2:8080/kestrova/v2/changes?since=5", "/kestrova/v2/changes?since=5"},
      {"empty query kept", endpoint("http://10.0.0.2:8080"), "changes?", "v2", "http://10.0.0.2:8080/kestrova/v2/changes?",
       "/kestrova/v2/changes?"},
      {"encoded base path", endpoint("https://mac.local/a%20b/"), "snapshot", "v1",
       "https://mac.local/a%20b/kestrova/v1/snapshot", "/a b/kestrova/v1/snapshot"},
      {"relay 1", endpoint("https://mac.local", "", relay(1)), "changes?since=5", "v2",
       "https://relay.example/r/kestrova-relay/v1/tunnels/T%201/kestrova/v2/changes%3Fsince%3D5",
       "/kestrova/v2/changes?since=5"},
      {"relay 2", endpoint("https://mac.local", "", relay(2)), "changes?since=5", "v2",
       "https://relay.example/r/v2/tunnels/T%201/origin/kestrova/v2/changes?since=5", "/kestrova/v2/changes?since=5"},
      {"relay 2, empty query", endpoint("https://mac.local", "", relay(2)), "changes?", "v2",
       "https://relay.example/r/v2/tunnels/T%201/origin/kestrova/v2/changes", "/kestrova/v2/changes?"},
      {"relay 3 as 2, tunnel with %", endpoint("https://mac.local", "", relay(3, "t", "http://127.0.0.1:9", "a%b/c")),
       "snapshot", "v1", "http://127.0.0.1:9/v2/tunnels/a%25b%2Fc/origin/kestrova/v1/snapshot", "/kestrova/v1/snapshot"},
  };
  for (const auto& c : cases) {
    const auto made = downloaderFor(c.config).makeRequest(c.path, c.apiVersion, 7);
    EXPECT_EQ(made.urlRequest.url, c.url) << c.label;
    EXPECT_EQ(made.originPath, c.originPath) << c.label;
    // None of these endpoints is sealed, so the caller's number is passed through.
    EXPECT_EQ(made.sequenceNumber, 7u) << c.label;
    // The relay rewrites the target into its own URL form, so the path meant for the computer
    // travels beside it in this header.
    if (c.config.relayTransport) {
      EXPECT_EQ(made.urlRequest.value("X-Kestrova-Relay-Origin-Path"), c.originPath) << c.label;
    }
  }

  // The bases lack a scheme, use a scheme other than HTTP, or have no host. On a relayed endpoint
  // the error names the relay's base, even though the direct one is usable.
  const std::pair<DirectLanEndpointConfig, std::string> unusable[] = {
      {endpoint("mac.local"), "mac.local"},
      {endpoint("file:///tmp/x"), "file:///tmp/x"},
      {endpoint("https://mac.local", "", relay(2, "t", "relay without scheme")), "relay without scheme"},
      {endpoint("https://mac.local", "", relay(1, "t", "https:///nohost")), "https:///nohost"},
  };
  for (const auto& [config, reported] : unusable) {
    try {
      downloaderFor(config).makeRequest("snapshot", "v1", 1);
      ADD_FAILURE() << reported << " made a request";
    } catch (const Error& error) {
      EXPECT_EQ(error, Error::invalidBaseURL(reported)) << error.what();
    }
  }
}

TEST(DirectLanSnapshotDownloaderRequest, HeaderSetOfEachKindOfEndpoint) {
  const std::set<std::string> transport = {"X-Kestrova-Transport",      "X-Kestrova-Session-ID",
                                           "X-Kestrova-Sender-Device-ID", "X-Kestrova-Recipient-Device-ID",
                                           "X-Kestrova-Sequence",       "X-Kestrova-Auth",
                                           "X-Kestrova-Auth-Device-ID", "X-Kestrova-Auth-Timestamp",
                                           "X-Kestrova-Auth-Body-SHA256", "X-Kestrova-Auth-Signature"};
  const std::set<std::string> relayHeaders = {"X-Kestrova-Relay-Tunnel-ID", "X-Kestrova-Relay-Target-Device-ID",
                                              "X-Kestrova-Relay-Mode", "X-Kestrova-Relay-Origin-Path"};
  // Takes the first set by value, so adding groups leaves the shared sets above unchanged.
  const auto with = [](std::set<std::string> names, std::initializer_list<std::set<std::string>> more) {
    for (const auto& group : more) names.insert(group.begin(), group.end());
    return names;
  };
  struct Case {
    const char* label;
    DirectLanEndpointConfig config;
    std::set<std::string> names;
  };
  // Over a relay the LAN token is not sent at all: Authorization gives way to the relay's own
  // header, which in turn is left out when the relay token is empty or absent. Sealing does not
  // replace the LAN token. X-Kestrova-Envelope appears once the computer's identity key is known.
  const Case cases[] = {
      {"direct, no token", endpoint("https://mac.local"), {}},
      {"direct, token", endpoint("https://mac.local", "lan-token"), {"Authorization"}},
      {"relay, token", endpoint("https://mac.local", "lan-token", relay(2)),
       with(relayHeaders, {{"X-Kestrova-Relay-Authorization"}})},
      {"relay, empty token", endpoint("https://mac.local", "lan-token", relay(2, "")), relayHeaders},
      {"relay, no token", endpoint("https://mac.local", "", relay(1, std::nullopt)), relayHeaders},
      {"sealed", endpoint("https://mac.local", "lan-token", std::nullopt, sealed()), with(transport, {{"Authorization"}})},
      {"sealed and signed answers", endpoint("https://mac.local", "", std::nullopt, sealed(phoneKey().publicKey().rawRepresentation())),
       with(transport, {{"X-Kestrova-Envelope"}})},
  };
  for (const auto& c : cases) {
    const auto made = downloaderFor(c.config).makeRequest("snapshot", "v1", 41);
    std::set<std::string> names;
    for (const auto& [name, value] : made.urlRequest.headers) names.insert(name);
    // Compares the complete set of names, so a surplus header fails the case just as a missing one
    // does.
    EXPECT_EQ(names, c.names) << c.label;
    EXPECT_EQ(made.urlRequest.httpMethod, "GET") << c.label;
    EXPECT_EQ(made.urlRequest.timeoutInterval, 15) << c.label;
    // The caller passed 41, but a sealed request takes its number from the downloader's fresh
    // counter.
    if (c.config.encryptedTransport) {
      EXPECT_EQ(made.sequenceNumber, 1u) << c.label << ": the store numbers, not the caller";
    }
  }
  const auto relayed = downloaderFor(endpoint("https://mac.local", "", relay(2))).makeRequest("snapshot", "v1", 1);
  EXPECT_EQ(relayed.urlRequest.value("X-Kestrova-Relay-Authorization"), "Bearer relay-token");
  EXPECT_EQ(relayed.urlRequest.value("X-Kestrova-Relay-Mode"), "encrypted-pass-through");
  EXPECT_EQ(relayed.urlRequest.value("X-Kestrova-Relay-Target-Device-ID"), "mac-1");
}

TEST(DirectLanSnapshotDownloaderRequest, SignatureCoversTheOriginPathAndEachRequestTakesANewNumber) {
  // Combines a base path, a relay and sealing, so the relay URL and the signed path are clearly
  // different strings.
  const auto downloader = downloaderFor(endpoint("https://mac.local/p", "", relay(1), sealed()));
  // Both calls pass 1 as the caller's number; the counter still gives 1 and then 2.
  const auto first = downloader.makeRequest("changes?since=5", "v2", 1);
  const auto second = downloader.makeRequest("changes?since=5", "v2", 1);
  EXPECT_EQ(first.sequenceNumber, 1u);
  EXPECT_EQ(second.sequenceNumber, 2u);
  EXPECT_NE(first.urlRequest.value("X-Kestrova-Auth-Signature"), second.urlRequest.value("X-Kestrova-Auth-Signature"));

  // The map handed to verify is keyed by lower-case names, so the request's mixed-case names are
  // converted first.
  DirectPairedRequestAuth::Headers headers;
  for (const auto& [name, value] : first.urlRequest.headers) headers[UnicodeText::lowercased(name)] = value;
  // The Mac checks the target it reads from the relay's origin header, not the relay's URL.
  EXPECT_TRUE(DirectPairedRequestAuth::verify("GET", "/p/kestrova/v2/changes?since=5", ByteView(), headers,
                                              DeviceID("phone-1"), phoneKey().publicKey().rawRepresentation(), 300,
                                              dates::fromWholeSeconds(1'800'000'010), nullptr));
  // Only the last digit of the query differs from the accepted call above, so the refusal must
  // come from the path. The check time is 10 seconds after the signing time in both calls, within
  // the 300 passed in.
  EXPECT_THROW(DirectPairedRequestAuth::verify("GET", "/p/kestrova/v2/changes?since=6", ByteView(), headers,
                                               DeviceID("phone-1"), phoneKey().publicKey().rawRepresentation(), 300,
                                               dates::fromWholeSeconds(1'800'000'010), nullptr),
               DirectPairedRequestAuthError);

  auto broken = sealed();
  broken.clientPrivateKeyRawRepresentation = Bytes(32, 0);
  // With a key it cannot sign with, makeRequest throws and does not hand out an unsigned request.
  EXPECT_THROW(downloaderFor(endpoint("https://mac.local", "", std::nullopt, broken)).makeRequest("snapshot", "v1", 1),
               DirectPairedRequestAuthError);
}

TEST(DirectLanSnapshotDownloaderRequest, AnswersThatAreNoEnvelopeOfTheAskedFormAreRefused) {
  const auto downloader = downloaderFor(endpoint("https://mac.local", "", std::nullopt, sealed()));
  const auto made = downloader.makeRequest("snapshot", "v1", 1);
  // The status is 200 throughout, so the content type is what decides in the cases below.
  const auto answerOfType = [](std::string contentType) {
    DirectLanHTTPResponse response;
    response.statusCode = 200;
    response.headers = {{"Content-Type", std::move(contentType)}};
    return response;
  };
  // The binary type is refused here as well, in either case and with a parameter, because this
  // request did not ask for the binary form. The error names the origin path of the request.
  for (const char* type : {"application/json", "", "application/vnd.kestrova.envelope+binary",
                           "APPLICATION/VND.KESTROVA.ENVELOPE+BINARY; x=1"}) {
    try {
      downloader.decryptIfNeeded(bytesOf("{}"), answerOfType(type), made.urlRequest, "application/json",
                                 made.sequenceNumber, made.originPath);
      ADD_FAILURE() << type << " was opened";
    } catch (const Error& error) {
      EXPECT_EQ(error, Error::missingEncryptedTransportEnvelope("/kestrova/v1/snapshot")) << type << ": " << error.what();
    }
  }
  // Asked for and labelled with parameters and capitals, the binary form goes on to the envelope
  // check, which refuses these bytes.
  auto binaryAsked = made.urlRequest;
  binaryAsked.setValue("X-Kestrova-Envelope-Encoding", "binary");
  // Each request is paired with the form it may receive: binary when asked for, otherwise JSON.
  // Case and parameters such as charset do not count in the comparison.
  const std::pair<const DirectLanURLRequest*, const char*> envelopes[] = {
      {&binaryAsked, "Application/Vnd.Kestrova.Envelope+Binary; v=1"},
      {&made.urlRequest, "application/vnd.kestrova.direct-envelope+json; charset=utf-8"},
  };
  // Both labels must pass the type check and then fail on the content. A downloader Error means
  // the label was rejected, so it counts as a failure and has to be caught before std::exception,
  // whose handler takes the expected refusal of the bytes.
  for (const auto& [request, type] : envelopes) {
    try {
      downloader.decryptIfNeeded(bytesOf("{}"), answerOfType(type), *request, "application/json", made.sequenceNumber,
                                 made.originPath);
      ADD_FAILURE() << type << " opened garbage";
    } catch (const Error& error) {
      ADD_FAILURE() << type << " was not taken for an envelope: " << error.what();
    } catch (const std::exception&) {
    }
  }
  // Without a sealed transport the body is the answer.
  EXPECT_EQ(downloaderFor(endpoint("https://mac.local"))
                .decryptIfNeeded(bytesOf("plain"), answerOfType("text/plain"), made.urlRequest, "application/json", 1, "/"),
            bytesOf("plain"));
}

TEST(DirectLanSnapshotDownloaderRequest, StatusErrorsNameTheRequestPathAndAStopEndsTheBackoff) {
  // Builds a loader that gives the same status every time. The quota headers are sent with each
  // status, so the 404 below also shows that they do not turn another error into a quota error.
  const auto answering = [](int status) {
    return [status](const DirectLanURLRequest& request) {
      DirectLanLoadedResponse loaded;
      loaded.response.url = request.url;
      loaded.response.statusCode = status;
      loaded.response.headers = {{"X-Kestrova-Relay-Relayed-Bytes", "900"}, {"X-Kestrova-Relay-Byte-Limit", "1000"}};
      return loaded;
    };
  };
  try {
    // The trailing slash of the base is joined without doubling, and the base path is part of the
    // path reported.
    downloaderFor(endpoint("https://mac.local/p/"), answering(404)).getJSONData("snapshot", "v1", "x", 1);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error, Error::invalidHTTPStatus(404, "/p/kestrova/v1/snapshot")) << error.what();
  }
  try {
    downloaderFor(endpoint("https://mac.local", "", relay(2)), answering(429)).getJSONData("snapshot", "v1", "x", 1);
    ADD_FAILURE();
  } catch (const Error& error) {
    // A relayed 429 becomes a quota error with 900 taken from the relayed-bytes header and 1000
    // from the limit. The path is that of the relay URL, still escaped as T%201, and not the
    // origin path.
    EXPECT_EQ(error, Error::relayQuotaExceeded("/r/v2/tunnels/T%201/origin/kestrova/v1/snapshot", 900, 1000))
        << error.what();
  }

  // The default sleeper wakes when asked to stop; the load ends cancelled without another attempt.
  std::stop_source stop;
  int loads = 0;
  // Retries are allowed, but the wait before the second attempt is long, so the stop arrives while
  // the downloader is waiting. The endpoint is not sealed, so no counter is needed and nullptr is
  // passed.
  const DirectLanSnapshotDownloader patient(
      endpoint("https://mac.local"),
      [&](const DirectLanURLRequest& request) {
        ++loads;
        // The token given to withStopToken has to reach the request, so that a loader could break
        // off a transfer as well.
        EXPECT_TRUE(request.stopToken.stop_possible());
        // A 503 is worth another try, so after this answer the downloader goes into its wait
        // instead of failing at once.
        return answering(503)(request);
      },
      nullptr, [] { return Date(); }, {5, {60'000'000'000}});
  // Declared after stop, which it captures by reference: the jthread joins in its destructor and
  // so ends before stop is destroyed. The 200 milliseconds leave time for the first load to be
  // answered.
  const std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    patient.withStopToken(stop.get_token()).getJSONData("snapshot", "v1", "application/json", 1);
    ADD_FAILURE() << "a stopped load went on";
  } catch (const URLError& error) {
    // The caller sees the cancellation and not the 503 that led to the wait.
    EXPECT_EQ(error.code(), URLErrorCode::cancelled) << error.what();
  }
  // Tells a sleeper that was woken from one that slept its wait out. The count below then rules
  // out a second attempt after waking.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(loads, 1);
}

}  // namespace direct_lan_snapshot_downloader_request_test
}  // namespace kestrova
