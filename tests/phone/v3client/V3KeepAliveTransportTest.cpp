// The keep-alive transport's request form, status mapping, route attempts and relay recovery:
// against a scripted TLS peer (the pinned direct road), a plain HTTP stub (the relay road), and a
// recording executor that answers per route.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanAppGroupConfigKeys.h"
#include "phone/relay/DirectRelayCredentialsStore.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "support/ScriptedTLSPeer.h"
#include "support/StubHTTPServer.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace v3_keep_alive_transport_test {

using Case = V3TransportError::Case;

// Generates new keys on each call. The two public keys come from pairs whose private halves are
// dropped at once, so a request can be sealed and signed but no peer here can produce a genuine
// sealed answer. The tests therefore look at requests, statuses and errors, not at decoded
// results.
DirectLanEncryptedTransportConfig pairedKeys() {
  return DirectLanEncryptedTransportConfig(DirectTransportSessionID("session-1"), DeviceID("phone-1"), DeviceID("mac-1"),
                                           P256PrivateKey::generate().rawRepresentation(),
                                           P256PrivateKey::generate().publicKey().rawRepresentation(),
                                           P256PrivateKey::generate().publicKey().rawRepresentation());
}

// Without a pin the policy holds none, which is enough for the recording executor; a route to the
// scripted TLS peer passes that peer's pin.
V3RouteCandidate directRoute(V3RouteKind kind, const std::string& url, const std::optional<std::string>& pin = std::nullopt) {
  V3RouteCandidate candidate{kind, {}};
  candidate.config.baseURL = url;
  candidate.config.encryptedTransport = pairedKeys();
  candidate.config.serverTrustPolicy.pinnedCertificateSHA256Hex = pin;
  return candidate;
}

// Starts from a direct route because a relayed request needs the same pairing keys. The LAN
// address stays as the base URL, but requests go to the relay's base.
V3RouteCandidate relayRoute(const std::string& relayBase, std::int64_t protocolVersion = 2) {
  V3RouteCandidate candidate = directRoute(V3RouteKind::relay, "https://192.168.1.5:8443");
  // The slash in the tunnel identifier is there to show the escaping: it must appear as tunnel%2F1
  // in a URL path and unescaped in a header.
  candidate.config.relayTransport = DirectRelayEndpointConfig{relayBase, "tunnel/1", DeviceID("mac-1"), "relay-token", protocolVersion};
  return candidate;
}

// Answers every request by the URL's host and port, and keeps what it was asked.
class RecordingExecutor final : public V3HTTPExecutor {
 public:
  // Holds copies, so a test can look at a request after the exchange that made it has ended.
  struct Sent {
    DirectLanURLRequest request;
    bool keepAlive = false;
    DirectLanServerTrustPolicy trust;
  };

  // Filled before the exchange starts, since only execute and sent take the lock. When several
  // prefixes match, the first in the map's order wins.
  std::map<std::string, V3HTTPResponse> answers;  // by URL prefix

  V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView, bool keepAlive,
                         const DirectLanServerTrustPolicy& trust, std::stop_token) override {
    std::lock_guard guard(lock_);
    // Recorded before an answer is looked for, so an attempt at an address without an answer is
    // counted too.
    sent_.push_back({request, keepAlive, trust});
    for (const auto& [prefix, answer] : answers) {
      if (request.url.rfind(prefix, 0) == 0) return answer;
    }
    // An address without an answer behaves like a computer that refuses the connection.
    throw URLError(URLErrorCode::cannotConnectToHost, "refused");
  }
  // Returns a copy made under the lock, which stays valid while further requests are recorded.
  std::vector<Sent> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Sent> sent_;
};

// Gives each test its own network path, route manager and sequence store. The manager's probe is
// scripted, so which route is tried first does not depend on a real network.
class V3KeepAliveTransportTest : public ::testing::Test {
 protected:
  // Declared before the manager that is built over it, so it is destroyed after the manager.
  ManualNetworkPathSource path;
  std::unique_ptr<OriginRouteManager> manager;
  // Shared by all transports a test makes, so their attempts draw from one series of numbers, as
  // they must for one paired device.
  std::shared_ptr<DirectPairedRequestInMemorySequence> sequences = std::make_shared<DirectPairedRequestInMemorySequence>();

  void SetUp() override {
    path.set(true, "wifi-1", false, false);
    // Small delays between the kinds of route keep the races short, so the tests do not wait out
    // the normal ones.
    OriginRacePolicy quick;
    quick.publicDelay = 0.01;
    quick.relayDelay = 0.02;
    manager = std::make_unique<OriginRouteManager>(
        std::make_shared<OriginRouteCache>(), path,
        [this](const std::string& url, double, std::stop_token stop) {
          // A public address answers only once something was sent, so a loaded machine cannot let
          // it win the race against the LAN one.
          while (url == "https://mac.example" && !stop.stop_requested() && !(firstSent && firstSent())) {
            // Sleeps between looks so that the wait does not keep a core busy. The loop also ends
            // when a stop is requested; without that, a losing probe of this address would never
            // return.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Every probed address counts as reachable in the end. Failures in these tests come from
          // the executor or the peer, not from the choice of route.
          return true;
        },
        quick);
  }
  // Left empty, it keeps the public address silent until its probe is stopped, so a test that
  // routes there has to set it.
  std::function<bool()> firstSent;  // set before any exchange

  // Dereferences the manager, so it can be called only once SetUp has run. With the default
  // recovery, an empty function, a relay refusal is final.
  std::shared_ptr<V3KeepAliveTransport> transport(std::vector<V3RouteCandidate> routes, std::shared_ptr<V3HTTPExecutor> http,
                                                  V3KeepAliveTransport::RelayCredentialsRecovery recovery = {},
                                                  double timeout = 10) {
    return std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::move(routes)), *manager, 2.0, "origin-1"),
        std::move(http), sequences, timeout, std::move(recovery));
  }

  // Takes only transport errors; another type escapes and fails the test.
  static V3TransportError failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const V3TransportError& error) {
      return error;
    }
    ADD_FAILURE() << "no transport error";
    // Only fills the return type. The failure is already recorded above, so even a test that
    // expects noRoute cannot pass by it.
    return V3TransportError(Case::noRoute);
  }
};

// The base URL's own path goes in front of the route's path. A trailing slash is dropped, repeated
// leading slashes become one, percent escapes stay as written and the query is left out:
// "//a%20b/c?q=1" gives "/a%20b/c" before "/kestrova/v3/upload-commit". Text that is not a URL
// adds nothing in front.
TEST_F(V3KeepAliveTransportTest, OriginPathFollowsTheBaseURLsOwnPath) {
  const struct {
    const char* baseURL;
    V3Route route;
    const char* path;
  } cases[] = {
      {"https://mac.local:8443", V3Route::list, "/kestrova/v3/list"},
      {"https://mac.local:8443/", V3Route::hello, "/kestrova/v3/hello"},
      {"https://mac.example/box/", V3Route::uploadStart, "/box/kestrova/v3/upload-start"},
      {"https://mac.example//a%20b/c?q=1", V3Route::uploadCommit, "/a%20b/c/kestrova/v3/upload-commit"},
      {"not a url", V3Route::items, "/kestrova/v3/items"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(V3KeepAliveTransport::originPath(testCase.baseURL, testCase.route), testCase.path) << testCase.baseURL;
  }
}

TEST_F(V3KeepAliveTransportTest, RequestCarriesTheTransportHeadersInOrderAndTheRelayItsOwn) {
  auto direct = directRoute(V3RouteKind::lan, "https://10.0.0.2:8443/box?x=1#f");
  // The path passed in is already complete, so it replaces the base URL's path, query and
  // fragment: "/box?x=1#f" leaves no second "/box" and no "x=1" behind.
  const auto request = V3KeepAliveTransport::makeRequest(direct.config, "/box/kestrova/v3/list", 42, 7.5);
  EXPECT_EQ(request.url, "https://10.0.0.2:8443/box/kestrova/v3/list");
  EXPECT_EQ(request.httpMethod, "POST");
  EXPECT_EQ(request.timeoutInterval, 7.5);
  // Compared as a list of pairs, so a missing, extra or reordered header fails alike.
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"X-Kestrova-Transport", "direct-v1"},
                                 {"X-Kestrova-Session-ID", "session-1"},
                                 {"X-Kestrova-Sender-Device-ID", "phone-1"},
                                 {"X-Kestrova-Recipient-Device-ID", "mac-1"},
                                 {"X-Kestrova-Sequence", "42"},
                                 {"Content-Type", "application/vnd.kestrova.direct-envelope+json"},
                                 {"X-Kestrova-Envelope", "2"},
                                 {"X-Kestrova-Envelope-Encoding", "binary"},
                             }));

  // Version 2 puts the origin path after "/v2/tunnels/<tunnel>/origin". The slash at the end of
  // the relay's base is not doubled.
  const auto v2 = V3KeepAliveTransport::makeRequest(relayRoute("https://relay.example/r/", 2).config, "/kestrova/v3/list", 1, 10);
  EXPECT_EQ(v2.url, "https://relay.example/r/v2/tunnels/tunnel%2F1/origin/kestrova/v3/list");
  // The first eight headers are those of a direct request, checked above; the relay's own follow
  // them.
  EXPECT_EQ(std::vector(v2.headers.begin() + 8, v2.headers.end()),
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Kestrova-Relay-Tunnel-ID", "tunnel/1"},
                {"X-Kestrova-Relay-Target-Device-ID", "mac-1"},
                {"X-Kestrova-Relay-Mode", "encrypted-pass-through"},
                {"X-Kestrova-Relay-Origin-Path", "/kestrova/v3/list"},
                {"X-Kestrova-Relay-Authorization", "Bearer relay-token"},
            }));
  // Version 1 has another path, and the base URL's query, "k=v" here, moves to the end of the
  // finished URL.
  auto v1Route = relayRoute("https://relay.example/r?k=v", 1);
  // An empty token leaves the authorization header out altogether, where "Bearer " with nothing
  // after it would still be a header.
  v1Route.config.relayTransport->relayAccessToken = "";
  const auto v1 = V3KeepAliveTransport::makeRequest(v1Route.config, "/kestrova/v3/list", 1, 10);
  EXPECT_EQ(v1.url, "https://relay.example/r/kestrova-relay/v1/tunnels/tunnel%2F1/kestrova/v3/list?k=v");
  EXPECT_FALSE(v1.value("X-Kestrova-Relay-Authorization"));

  // Parses as a URL but has no host to send to, so building the request fails with the
  // downloader's error and not with a transport error.
  direct.config.baseURL = "mailto:someone";
  EXPECT_THROW(V3KeepAliveTransport::makeRequest(direct.config, "/kestrova/v3/list", 1, 10), DirectLanSnapshotDownloaderError);
  // The unusable base URL is still in place, so needsRepair here shows that the pairing is checked
  // before the URL.
  direct.config.encryptedTransport.reset();
  EXPECT_EQ(failureOf([&] { V3KeepAliveTransport::makeRequest(direct.config, "/kestrova/v3/list", 1, 10); }),
            V3TransportError(Case::needsRepair));
}

// Each of the three candidates lacks one part of the pairing: the whole transport configuration,
// the Mac's public key or the Mac's identity key. All must fail with needsRepair, which tells the
// user to pair again, and not with a connection or crypto error.
TEST_F(V3KeepAliveTransportTest, AnIncompletePairingNeedsRepairBeforeAnythingIsSent) {
  auto executor = std::make_shared<RecordingExecutor>();
  auto noTransport = directRoute(V3RouteKind::lan, "https://10.0.0.2");
  noTransport.config.encryptedTransport.reset();
  auto noAgreementKey = directRoute(V3RouteKind::lan, "https://10.0.0.2");
  noAgreementKey.config.encryptedTransport->macPublicKeyRawRepresentation.reset();
  auto noIdentityKey = directRoute(V3RouteKind::lan, "https://10.0.0.2");
  noIdentityKey.config.encryptedTransport->macIdentityPublicKeyRawRepresentation.reset();
  for (const auto& candidate : {noTransport, noAgreementKey, noIdentityKey}) {
    EXPECT_EQ(failureOf([&] { transport({candidate}, executor)->exchange(V3Route::hello, bytesOf("{}"), {}); }),
              V3TransportError(Case::needsRepair));
  }
  EXPECT_TRUE(executor->sent().empty());
  // The first number is still there to be taken, so the refused exchanges used up none.
  EXPECT_EQ(sequences->nextSequenceNumber(DeviceID("phone-1")), 1u);
}

// Two direct routes both answer 503, so the exchange goes through both before it reports the
// status. Each attempt is signed with its own number, because a number used twice would look like
// a replay to the Mac.
TEST_F(V3KeepAliveTransportTest, EveryAttemptTakesItsOwnSequenceNumberAndIsCounted) {
  auto executor = std::make_shared<RecordingExecutor>();
  // The last field says whether the connection was reused: true here, unknown for the public route
  // below.
  executor->answers["https://10.0.0.2"] = V3HTTPResponse{503, {}, {}, true};
  executor->answers["https://mac.example"] = V3HTTPResponse{503, {}, {}, std::nullopt};
  // Holds the public address back until the LAN attempt is recorded, which fixes the order that
  // the checks of sent[0] and sent[1] rely on.
  firstSent = [executor] { return !executor->sent().empty(); };
  const auto sender = transport({directRoute(V3RouteKind::lan, "https://10.0.0.2", std::string(64, 'a')),
                                 directRoute(V3RouteKind::publicInternet, "https://mac.example", std::string(64, 'b'))},
                                executor);
  EXPECT_EQ(failureOf([&] { sender->exchange(V3Route::list, bytesOf("{}"), {}); }), V3TransportError::httpStatus(503));

  const auto sent = executor->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.value("X-Kestrova-Sequence"), "1");
  EXPECT_EQ(sent[1].request.value("X-Kestrova-Sequence"), "2");
  // Direct routes ask for keep-alive and hold the Mac to its pin.
  EXPECT_TRUE(sent[0].keepAlive);
  // The second attempt must carry the pin of its own route, "b" repeated, and not the one left
  // from the first.
  EXPECT_EQ(sent[1].trust.pinnedCertificateSHA256Hex, std::string(64, 'b'));
  for (const auto& attempt : sent) {
    // These headers are not among those makeRequest builds; the exchange adds them to each
    // attempt.
    for (const char* header : {"X-Kestrova-Auth", "X-Kestrova-Auth-Device-ID", "X-Kestrova-Auth-Timestamp",
                               "X-Kestrova-Auth-Body-SHA256", "X-Kestrova-Auth-Signature"}) {
      EXPECT_TRUE(attempt.request.value(header)) << header;
    }
  }

  // Counts both attempts of the one exchange. The "last" fields describe the second, the public
  // route.
  const auto counted = sender->diagnostics();
  EXPECT_EQ(counted.requestCount, 2);
  // Only the attempt that reported a reused connection counts; an unknown value does not.
  EXPECT_EQ(counted.reusedConnectionCount, 1);
  EXPECT_EQ(counted.lastRouteKind, V3RouteKind::publicInternet);
  EXPECT_EQ(counted.lastStatusCode, 503);
  EXPECT_TRUE(counted.lastMilliseconds.has_value());
}

// A 401 from the relay may only mean that its token ran out, so the transport asks the recovery
// for a new one and plans again. A 401 from the Mac itself concerns the pairing, which new relay
// credentials would not change.
TEST_F(V3KeepAliveTransportTest, RelayRefusalIsRecoveredOnceByANewPlanning) {
  auto executor = std::make_shared<RecordingExecutor>();
  executor->answers["https://relay.example"] = V3HTTPResponse{401, {}, bytesOf("token expired"), std::nullopt};
  executor->answers["https://10.0.0.2"] = V3HTTPResponse{401, {}, bytesOf("unknown device"), true};
  // In the first case the relay refuses the second attempt too, and still there is one recovery
  // and no third attempt; without that limit a relay that keeps refusing would be asked forever.
  // When the recovery answers false, the first refusal stands after one attempt.
  const struct {
    const char* name;
    V3RouteCandidate route;
    std::optional<bool> recovers;  // nothing: no recovery at all
    int recoveries;
    std::size_t attempts;
  } cases[] = {
      {"recovery renews", relayRoute("https://relay.example"), true, 1, 2},
      {"recovery cannot help", relayRoute("https://relay.example"), false, 1, 1},
      {"no recovery", relayRoute("https://relay.example"), std::nullopt, 0, 1},
      {"a direct refusal is never recovered", directRoute(V3RouteKind::lan, "https://10.0.0.2"), true, 0, 1},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new executor for each case, so its attempts are counted from zero.
    auto recording = std::make_shared<RecordingExecutor>();
    recording->answers = executor->answers;
    int recoveries = 0;
    // Stays empty in the "no recovery" case, which is not the same as a recovery that answers
    // false: that one is called and counted.
    V3KeepAliveTransport::RelayCredentialsRecovery recovery;
    // The comma expression counts the call first and then returns the case's answer, which the
    // lambda holds as a copy.
    if (testCase.recovers) recovery = [&, answer = *testCase.recovers] { return ++recoveries, answer; };
    EXPECT_EQ(failureOf([&] { transport({testCase.route}, recording, recovery)->exchange(V3Route::items, bytesOf("{}"), {}); }),
              V3TransportError(Case::unauthorized));
    EXPECT_EQ(recoveries, testCase.recoveries);
    const auto sent = recording->sent();
    // Ends the case on a wrong count, since the checks below index the attempts.
    ASSERT_EQ(sent.size(), testCase.attempts);
    if (testCase.route.kind == V3RouteKind::relay) {
      // The relay is judged by the system's trust store, never asked to keep the connection.
      EXPECT_FALSE(sent[0].keepAlive);
      EXPECT_FALSE(sent[0].trust.pinnedCertificateSHA256Hex);
    }
    if (sent.size() == 2) {
      // The attempt after the recovery is a new request with a new number; sent again under the
      // old one it would be a repeated request.
      EXPECT_NE(sent[0].request.value("X-Kestrova-Sequence"), sent[1].request.value("X-Kestrova-Sequence"));
    }
  }
}

// The pinned road against a peer that answers with a fixed head and body.
TEST_F(V3KeepAliveTransportTest, StatusesAndAnswerFormsMapToTheirCases) {
  // The replay text must match exactly: 16 bytes give replayed, while the same text with a line
  // feed, 17 bytes, is plain unauthorized. A 404 means an agent that is too old only when hello
  // was asked; for list it stays a status. A 204 is an error although it is in the 200 range,
  // because the answer must carry an envelope.
  const struct {
    const char* name;
    std::string answer;
    V3Route route;
    // Empty only for the last case, whose content type is accepted despite its mixed case and its
    // parameter, so that the failure comes from reading the body.
    std::optional<V3TransportError> expected;  // nothing: the sealed envelope's own error
  } cases[] = {
      {"replay refusal", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 16\r\n\r\nreplayed request", V3Route::list,
       V3TransportError(Case::replayed)},
      {"replay refusal with a line feed", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 17\r\n\r\nreplayed request\n",
       V3Route::list, V3TransportError(Case::unauthorized)},
      {"404 to hello", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", V3Route::hello, V3TransportError(Case::originTooOld)},
      {"404 to list", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", V3Route::list, V3TransportError::httpStatus(404)},
      {"426", "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n", V3Route::list, V3TransportError(Case::upgradeRequired)},
      {"429 direct", "HTTP/1.1 429 Too Many\r\nContent-Length: 0\r\n\r\n", V3Route::list, V3TransportError::httpStatus(429)},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", V3Route::list, V3TransportError::httpStatus(204)},
      {"no content type", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", V3Route::list,
       V3TransportError(Case::unsignedResponse)},
      {"foreign content type", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       V3Route::list, V3TransportError(Case::unsignedResponse)},
      {"binary form in mixed case", "HTTP/1.1 200 OK\r\nContent-Type: Application/Vnd.Kestrova.Envelope+Binary; v=1\r\n"
       "Content-Length: 2\r\n\r\n{}", V3Route::list, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testing::ScriptedTLSPeer peer(testCase.answer, true);
    // Each case has its own pool, so no connection kept from an earlier peer can be used for this
    // one.
    auto pool = DirectLanKeepAlivePool::make();
    const auto sender = transport({directRoute(V3RouteKind::lan, peer.url(""), peer.pin())},
                                  std::make_shared<V3NetworkHTTPExecutor>(*pool));
    try {
      sender->exchange(testCase.route, bytesOf("{}"), {});
      ADD_FAILURE() << "no failure";
    } catch (const V3TransportError& error) {
      // Checked before the dereference; it also fails the case that expects the envelope's error
      // when a transport error comes instead.
      ASSERT_TRUE(testCase.expected) << error.what();
      EXPECT_EQ(error, *testCase.expected) << error.what();
    } catch (const DirectTransportCryptoError& error) {
      // Read as the binary form, which these two bytes are not.
      EXPECT_FALSE(testCase.expected) << error.what();
      // The body "{}" got as far as the envelope reader, which shows that the content type was
      // matched without regard to case or parameter.
      EXPECT_EQ(error.errorCase(), DirectTransportCryptoError::Case::malformedEnvelope);
    }
    // An answered attempt is counted whatever its status, even when the exchange then fails.
    EXPECT_EQ(sender->diagnostics().requestCount, 1);
  }
}

// The relay answers 429 by itself when its quota is used up, so on this route the status becomes
// relayQuotaExceeded. The same 429 on a direct route stays a plain HTTP status, as the table above
// shows.
TEST_F(V3KeepAliveTransportTest, RelayQuotaIsTheRelaysOwnAnswer) {
  testing::StubHTTPServer relay([](const testing::StubHTTPServer::Request&) {
    testing::StubHTTPServer::Answer answer;
    answer.status = 429;
    return answer;
  });
  const auto sender = transport({relayRoute(relay.url("/relay"))}, std::make_shared<V3NetworkHTTPExecutor>());
  EXPECT_EQ(failureOf([&] { sender->exchange(V3Route::list, bytesOf("{}"), {}); }), V3TransportError(Case::relayQuotaExceeded));
  // One request only: a used-up quota is neither retried nor handed to a recovery.
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].target, "/relay/v2/tunnels/tunnel%2F1/origin/kestrova/v3/list");
  // A relayed request must not carry the keep-alive header, as only direct routes ask for a kept
  // connection.
  EXPECT_FALSE(relay.requests()[0].hasHeader("x-kestrova-keep-alive"));
}

TEST_F(V3KeepAliveTransportTest, AStalledMacTimesOutAtTheLimit) {
  // The peer reads the request and never answers.
  testing::ScriptedTLSPeer peer("", false);
  auto pool = DirectLanKeepAlivePool::make();
  // The limit of 0.3 replaces the helper's default of 10, so the test ends quickly; the empty
  // braces stand for no recovery.
  const auto sender = transport({directRoute(V3RouteKind::lan, peer.url(""), peer.pin())},
                                std::make_shared<V3NetworkHTTPExecutor>(*pool), {}, 0.3);
  // Without the limit the exchange would wait for as long as the peer lives: ending at all is the point.
  EXPECT_EQ(failureOf([&] { sender->exchange(V3Route::list, bytesOf("{}"), {}); }), V3TransportError(Case::timedOut));
  // Unlike a refused request, one that never got an answer is not counted.
  EXPECT_EQ(sender->diagnostics().requestCount, 0);
}

// While the stored relay token has not expired a refresh would not change the refusal: the
// recovery answers false and nothing reaches the Mac.
TEST(V3RelayRecoveryTest, AnswersFalseWithoutTrafficUnlessTheStoredTokenExpired) {
  using Keys = DirectLanAppGroupConfigKeys;
  using RelayKeys = DirectRelayCredentialsStore::Keys;
  // Stands in for the Mac only to record requests: a refresh would have to arrive here, so an
  // empty log at the end proves that none was tried.
  testing::StubHTTPServer mac([](const testing::StubHTTPServer::Request&) { return testing::StubHTTPServer::Answer{}; });
  testing::TemporaryFolder folder;
  const UserDefaultsFolders folders{folder / "config", folder / "data"};
  auto keyStore = std::make_shared<FileKeyStore>(folder / "keys");
  const OriginScope scope{"origin-mac", "group.com.norrit.tovrel"};
  auto defaults = scope.defaults(folders);
  // The stored pairing is complete and points at the stub, so a false answer cannot come from a
  // missing address or key.
  defaults->setString(Keys::endpointURL, mac.url(""));
  defaults->setBool(Keys::encryptedTransportEnabled, true);
  defaults->setString(Keys::encryptedSessionID, "session-1");
  defaults->setString(Keys::macDeviceID, "mac-1");
  defaults->setString(Keys::clientDeviceID, "phone-1");
  // Public keys are kept as Base64 text in the defaults, while the phone's private key goes into
  // the key store below, under an account name of the same scope.
  defaults->setString(Keys::macPublicKey, Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation()));
  DirectLanPrivateKeyStore(keyStore, std::string(DirectLanPrivateKeyStore::service), scope.keychainAccount("directLanClientPrivateKey"))
      .writePrivateKeyRawRepresentation(P256PrivateKey::generate().rawRepresentation());
  defaults->setString(RelayKeys::relayBaseURL, "https://relay.example");
  defaults->setString(RelayKeys::tunnelID, "tunnel-1");
  defaults->setString(RelayKeys::legacyAccessToken, "relay-token-1");
  // Given to the recovery as well, so the stored times below and the check for expiry use the same
  // clock.
  const FakeClock clock;
  const auto recovery =
      V3KeepAliveTransport::appGroupRelayRecovery(DirectLanAppGroupConfigReader::forScope(scope, keyStore, folders), clock);

  // A token without stored times is not taken for expired, so there is nothing to refresh.
  EXPECT_FALSE(recovery());  // no lifetime known
  const std::int64_t now = dates::wholeSecondsSince1970(clock.now());
  defaults->setInteger(RelayKeys::tokenIssuedAt, now - 600);
  // One second of life is left, the closest whole second before expiry: issued at now - 600,
  // ending at now + 1. The token must still count as valid.
  defaults->setInteger(RelayKeys::tokenExpiresAt, now + 1);
  EXPECT_FALSE(recovery());
  // Checked after both calls, so it covers the unknown lifetime and the unexpired token together.
  EXPECT_TRUE(mac.requests().empty());
}

}  // namespace v3_keep_alive_transport_test
}  // namespace kestrova
