/*
 * Runs DirectLanSnapshotDownloader against a transport played from a script, to pin down which
 * failures are repeated, how long it waits in between and which error comes out at the end. A test
 * queues steps in ScriptedMac, asks it for a downloader and loads a Document; each attempt lands
 * in play(), which takes the next step. Requests and waits are recorded instead of carried out, so
 * no network is touched and no time passes. The steps must be queued before the load starts, and
 * the ScriptedMac must outlive its downloader. The last tests look at the policy's JSON form and
 * the retry predicate directly.
 */
#include "phone/lan/DirectLanSnapshotDownloader.h"

#include <gtest/gtest.h>

#include <deque>
#include <system_error>
#include <variant>

#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace direct_lan_snapshot_downloader_retry_test {

using namespace std::chrono_literals;
using Error = DirectLanSnapshotDownloaderError;

struct Document {
  std::string name;
};
// JsonTag<Document> makes this namespace an associated one, so a template that calls decodeJson
// unqualified finds this overload by argument-dependent lookup. The name key is required, which
// the missing-key test relies on.
Document decodeJson(const JsonReader& reader, JsonTag<Document>) { return {reader.decode<std::string>("name")}; }

// An answer of the scripted Mac: a status with a body (and optional Content-Length), or a failure.
struct Answer {
  // The defaults make Answer{} a decodable success. Answer{503} keeps the valid body, so the
  // status alone makes that attempt fail.
  int status = 200;
  std::string body = R"({"name":"ok"})";
  // Sent as written and not derived from the body, so a step can announce 100 bytes and deliver
  // 12. When empty, the response has no such header.
  std::optional<std::string> contentLength;
};
using Step = std::variant<Answer, URLError, std::system_error>;

// Plays one step per request and records the requests and the waits between them.
struct ScriptedMac {
  std::deque<Step> steps;
  std::vector<DirectLanURLRequest> requests;
  std::vector<std::chrono::nanoseconds> waits;

  // The callbacks capture this, so the ScriptedMac must stay at its address while the downloader
  // is in use. The wait callback stores the duration instead of sleeping.
  DirectLanSnapshotDownloader downloader(DirectLanRetryPolicy policy, bool throughRelay = false) {
    DirectLanEndpointConfig config{"http://127.0.0.1:9", "", NetworkTransferPolicy::onDemand(), std::nullopt,
                                   DirectLanServerTrustPolicy{}, std::nullopt};
    if (throughRelay) config.relayTransport = DirectRelayEndpointConfig{"https://relay.example", "t", DeviceID("mac-1"), "tok", 2};
    return DirectLanSnapshotDownloader(
        config, [this](const DirectLanURLRequest& request) { return play(request); }, nullptr,
        [] { return Date(); }, std::move(policy), [this](std::chrono::nanoseconds wait) { waits.push_back(wait); });
  }

  // The request is recorded before the script is consulted, so an attempt too many is still
  // counted. Running out of steps throws std::logic_error, a type the tests don't catch, so an
  // unexpected retry fails the test instead of passing for a transport error.
  DirectLanLoadedResponse play(const DirectLanURLRequest& request) {
    requests.push_back(request);
    if (steps.empty()) throw std::logic_error("no step left");
    // Copied, because pop_front destroys the element that a reference would point to.
    const Step step = steps.front();
    steps.pop_front();
    // Thrown by its concrete type, so the downloader meets the same exception type a real
    // transport would raise.
    if (const auto* urlError = std::get_if<URLError>(&step)) throw *urlError;
    if (const auto* systemError = std::get_if<std::system_error>(&step)) throw *systemError;
    const auto& answer = std::get<Answer>(step);
    DirectLanLoadedResponse loaded;
    loaded.response.url = request.url;
    loaded.response.statusCode = answer.status;
    loaded.response.headers = {{"Content-Type", "application/json"}};
    if (answer.contentLength) loaded.response.headers.emplace_back("Content-Length", *answer.contentLength);
    loaded.body = bytesOf(answer.body);
    return loaded;
  }
};

// Without a backoff list the retries follow one another with no wait recorded.
DirectLanRetryPolicy policy(int retries, std::vector<std::uint64_t> backoff = {}) { return {retries, std::move(backoff)}; }

// The policy counts in nanoseconds: ms(500) is 500,000,000.
constexpr std::uint64_t ms(std::uint64_t count) { return count * 1'000'000; }

// Each case is one load. The number of attempts is at most one more than the retry count, and the
// status of the last attempt is the one reported.
TEST(DirectLanSnapshotDownloaderRetry, RepeatsTransientFailuresWithTheBackoffList) {
  const URLError lost(URLErrorCode::networkConnectionLost, "lost");
  struct Case {
    const char* label;
    DirectLanRetryPolicy policy;
    std::vector<Step> steps;
    std::size_t loads;
    // Only waits that were really requested: a zero entry leaves no trace here, and a final
    // failure is not followed by a wait.
    std::vector<std::chrono::nanoseconds> waits;
    std::optional<int> failedStatus;  // nothing: the document arrives
  };
  // With the list {250 ms, 750 ms} and three retries, the waits before attempts two, three and
  // four use entries 0, 1 and 1, giving 250, 750 and 750. In the short-body case the 12 bytes are
  // valid JSON naming "x", so getting "ok" proves that the length was checked before the body was
  // accepted. A body longer than announced, 13 bytes against 3, is taken as it is.
  const Case cases[] = {
      {"no retries", policy(0), {Answer{503}}, 1, {}, 503},
      {"503 then 200", policy(1, {ms(500)}), {Answer{503}, Answer{}}, 2, {500ms}, std::nullopt},
      {"two 503s", policy(1, {ms(500)}), {Answer{503}, Answer{503}}, 2, {500ms}, 503},
      {"last entry repeats", policy(3, {ms(250), ms(750)}), {lost, lost, lost, Answer{500}}, 4, {250ms, 750ms, 750ms}, 500},
      {"a zero entry skips its wait", policy(2, {0, ms(5)}), {Answer{408}, Answer{425}, Answer{}}, 3, {5ms}, std::nullopt},
      {"404 is final", policy(3, {ms(1)}), {Answer{404}}, 1, {}, 404},
      {"direct 429 is a status", policy(3, {ms(1)}), {Answer{429}}, 1, {}, 429},
      {"short body", policy(1), {Answer{200, R"({"name":"x"})", "100"}, Answer{}}, 2, {}, std::nullopt},
      {"longer or unreadable length", policy(0), {Answer{200, R"({"name":"ok"})", "3"}}, 1, {}, std::nullopt},
      {"broken pipe", policy(1), {std::system_error(EPIPE, std::generic_category()), Answer{}}, 2, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedMac mac;
    mac.steps.assign(c.steps.begin(), c.steps.end());
    const auto downloader = mac.downloader(c.policy);
    try {
      EXPECT_EQ(downloader.getDecodedJSON<Document>("snapshot", "v1", "application/json", 1).name, "ok") << c.label;
      // Reached only when the load returned, so a case that names a failed status must not get
      // here.
      EXPECT_FALSE(c.failedStatus) << c.label << " succeeded";
    } catch (const Error& error) {
      // A case that should have succeeded compares against status 0, which cannot match a real
      // answer and so reports the error with its label.
      EXPECT_EQ(error, Error::invalidHTTPStatus(c.failedStatus.value_or(0), "/kestrova/v1/snapshot")) << c.label << ": " << error.what();
    } catch (const URLError& error) {
      ADD_FAILURE() << c.label << ": " << error.what();
    }
    EXPECT_EQ(mac.requests.size(), c.loads) << c.label;
    EXPECT_EQ(mac.waits, c.waits) << c.label;
  }
}

TEST(DirectLanSnapshotDownloaderRetry, FailuresThatEndTheLoad) {
  {  // A body still short after the last attempt is reported with what arrived.
    ScriptedMac mac;
    // One step for each of the two attempts policy(1) allows; both deliver 60 of 100 bytes.
    mac.steps = {Answer{200, std::string(60, 'x'), "100"}, Answer{200, std::string(60, 'x'), "100"}};
    try {
      mac.downloader(policy(1)).getDecodedJSON<Document>("snapshot", "v1", "application/json", 1);
      ADD_FAILURE() << "a truncated body was decoded";
    } catch (const Error& error) {
      // An assertion that stops the test, since the diagnostics are dereferenced below.
      ASSERT_EQ(error.errorCase(), Error::Case::truncatedResponse) << error.what();
      EXPECT_STREQ(error.what(),
                   "Computer endpoint response for /kestrova/v1/snapshot was truncated: Content-Length 100 bytes, received 60 (HTTP 200)");
      // The diagnostics don't quote the body, even though its 60 bytes did arrive.
      EXPECT_EQ(error.responseDiagnostics()->bodyPrefix, "<redacted>");
    }
    EXPECT_EQ(mac.requests.size(), 2u);
  }
  {  // Neither a cancellation nor a refused address is a reason to try again.
    for (const auto code : {URLErrorCode::cancelled, URLErrorCode::badURL}) {
      ScriptedMac mac;
      // The good answer waits behind the failure: a retry would succeed, and the expected
      // exception would be missing.
      mac.steps = {URLError(code, "no"), Answer{}};
      EXPECT_THROW(mac.downloader(policy(3)).getDecodedJSON<Document>("snapshot", "v1", "application/json", 1), URLError);
      EXPECT_EQ(mac.requests.size(), 1u);
    }
  }
  {  // Through the relay a 429 is the quota, with the relay's counts.
    ScriptedMac mac;
    // A single step is enough although three retries are allowed, because another attempt would
    // run out of script and escape the catch below.
    mac.steps = {Answer{429, ""}};
    try {
      auto downloader = mac.downloader(policy(3), true);
      downloader.getDecodedJSON<Document>("relay-credentials", "v2", "application/json", 1);
      ADD_FAILURE() << "a 429 passed";
    } catch (const Error& error) {
      EXPECT_EQ(error.errorCase(), Error::Case::relayQuotaExceeded) << error.what();
    }
  }
}

// Bytes that don't parse may have been damaged on the way, so they are fetched again. JSON that
// parses but lacks a key ends the load at once.
TEST(DirectLanSnapshotDownloaderRetry, OnlyABodyThatIsNoJSONIsFetchedAgain) {
  ScriptedMac corrupted;
  corrupted.steps = {Answer{200, "{not json"}, Answer{200, "{not json"}, Answer{200, "{not json"}};
  try {
    corrupted.downloader(policy(2, {ms(3)})).getDecodedJSON<Document>("snapshot", "v1", "application/json", 1);
    ADD_FAILURE() << "garbage decoded";
  } catch (const Error& error) {
    ASSERT_EQ(error.errorCase(), Error::Case::responseDecodeFailed) << error.what();
    EXPECT_TRUE(error.responseDiagnostics()->decodeError->starts_with("data corrupted at <root>")) << error.what();
  }
  EXPECT_EQ(corrupted.requests.size(), 3u);
  // Three attempts have two gaps, and the single 3 ms entry serves both.
  EXPECT_EQ(corrupted.waits, (std::vector<std::chrono::nanoseconds>{3ms, 3ms}));

  ScriptedMac missingKey;
  // Never consumed: the second answer would decode, so the request count of 1 below shows that no
  // retry took place.
  missingKey.steps = {Answer{200, R"({"other":1})"}, Answer{}};
  try {
    missingKey.downloader(policy(2)).getDecodedJSON<Document>("snapshot", "v1", "application/json", 1);
    ADD_FAILURE() << "a document without its key decoded";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(),
                 "Snapshot decode failed for /kestrova/v1/snapshot (HTTP 200, application/json, no Content-Length, "
                 "received 11 bytes): missing key at name: No value associated with key \"name\".");
  }
  EXPECT_EQ(missingKey.requests.size(), 1u);
}

// The configuration with a session and a phone key makes the downloader number its requests. The
// shared counter must advance per attempt, not per load: one load with two retries uses 1, 2 and
// 3.
TEST(DirectLanSnapshotDownloaderRetry, EveryAttemptIsSignedWithANewSequenceNumber) {
  const auto phoneKey = P256PrivateKey::generate();
  DirectLanEndpointConfig config{"http://127.0.0.1:9", "", NetworkTransferPolicy::onDemand(),
                                 DirectLanEncryptedTransportConfig(DirectTransportSessionID("s"), DeviceID("phone-1"),
                                                                   DeviceID("mac-1"), phoneKey.rawRepresentation()),
                                 DirectLanServerTrustPolicy{}, std::nullopt};
  std::vector<std::string> sequences;
  const DirectLanSnapshotDownloader downloader(
      config,
      [&](const DirectLanURLRequest& request) -> DirectLanLoadedResponse {
        // A missing header becomes "none", which shows up as a mismatch in the list instead of an
        // empty optional being read.
        sequences.push_back(request.value("X-Kestrova-Sequence").value_or("none"));
        // Failing each time uses up the retries; the last URLError then reaches the caller
        // unwrapped.
        throw URLError(URLErrorCode::timedOut, "timed out");
      },
      std::make_shared<DirectPairedRequestInMemorySequence>(), [] { return Date(); }, policy(2), [](auto) {});
  EXPECT_THROW(downloader.getDecodedJSON<Document>("snapshot", "v1", "application/json", 1), URLError);
  EXPECT_EQ(sequences, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(DirectLanSnapshotDownloaderRetry, PolicyClampsOnlyWhenMadeAndTravelsAsWritten) {
  // The constructor raises -3 to 0, whereas decoding further down keeps -2 as written. Code that
  // reads the count must therefore cope with negative values.
  EXPECT_EQ(DirectLanRetryPolicy(-3, {7}).maximumRetryCount, 0);
  const DirectLanRetryPolicy changePull(1, {ms(500)});
  const std::string json = Json::encode(changePull, JsonFormat{});
  // The keys come out in alphabetical order, not in the order of the constructor's arguments.
  EXPECT_EQ(json, R"({"backoffNanoseconds":[500000000],"maximumRetryCount":1})");
  EXPECT_EQ(Json::decode<DirectLanRetryPolicy>(json, JsonFormat{}), changePull);
  const auto negative = Json::decode<DirectLanRetryPolicy>(R"({"maximumRetryCount":-2,"backoffNanoseconds":[]})", JsonFormat{});
  EXPECT_EQ(negative.maximumRetryCount, -2);
  // An absent backoff list is an error and is not read as an empty one.
  EXPECT_THROW(Json::decode<DirectLanRetryPolicy>(R"({"maximumRetryCount":1})", JsonFormat{}), JsonError);

  // A decoded negative count still loads once.
  ScriptedMac mac;
  mac.steps = {Answer{503}};
  EXPECT_THROW(mac.downloader(negative).getDecodedJSON<Document>("snapshot", "v1", "application/json", 1), Error);
  EXPECT_EQ(mac.requests.size(), 1u);
}

// isRetryableTransfer judges the kind of failure and not how many retries are left, so it says
// true even under policy(0). No request is made, which is why both downloaders can share one
// ScriptedMac without steps.
TEST(DirectLanSnapshotDownloaderRetry, ContentTransfersAlsoRepeatServerStatuses) {
  ScriptedMac mac;
  const auto direct = mac.downloader(policy(0));
  const auto relayed = mac.downloader(policy(0), true);
  const URLError unparsable(URLErrorCode::cannotParseResponse, "cut");
  EXPECT_TRUE(direct.isRetryableTransfer(Error::invalidHTTPStatus(503, "p")));
  EXPECT_TRUE(direct.isRetryableTransfer(Error::invalidHTTPStatus(408, "p")));
  EXPECT_FALSE(direct.isRetryableTransfer(Error::invalidHTTPStatus(404, "p")));
  // The same error is final on a direct connection and worth repeating through the relay.
  EXPECT_FALSE(direct.isRetryableTransfer(unparsable));
  EXPECT_TRUE(relayed.isRetryableTransfer(unparsable));
  EXPECT_TRUE(direct.isRetryableTransfer(URLError(URLErrorCode::secureConnectionFailed, "tls")));
  EXPECT_FALSE(direct.isRetryableTransfer(URLError(URLErrorCode::cancelled, "stop")));
}

}  // namespace direct_lan_snapshot_downloader_retry_test
}  // namespace kestrova
