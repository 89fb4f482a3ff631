/*
 * Signs paired requests and checks what the verifier makes of them, both with the full body and
 * from the headers alone. A request is signed into outgoing headers, these are turned into the
 * received form, and the verifier rebuilds the signed text from them. It answers in three ways:
 * true for a valid request, false when the paired marker is absent or different, and an error when
 * a request that claims to be paired fails a check. Replays are refused only when a guard is
 * passed in, so most checks run without one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

#include "PairedTestSupport.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "core/transport/DirectTransportHTTP.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_paired_request_auth_test {

using namespace paired_test;
using Error = DirectPairedRequestAuthError;
using Headers = DirectPairedRequestAuth::Headers;

// The clock cases count from this second: with a tolerance of 300, the accepted times run from
// 1699999700 to 1700000300, both ends included.
constexpr std::int64_t signedAt = 1'700'000'000;
const std::string emptyBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One signed request as the phone sends it and the agent receives it.
struct SignedRequest {
  // Each instance makes its own key, so headers and public key must come from the same instance to
  // match.
  P256PrivateKey key = P256PrivateKey::generate();
  DeviceID deviceID{"phone-1"};
  std::string method = "put";
  std::string target = "/kestrova/v3/upload?offset=0&name=a%2Fb";
  Bytes body = bytesOf("chunk-bytes");
  std::uint64_t sequence = 42;
  Date timestamp = dates::fromWholeSeconds(signedAt);

  // Signs a new outgoing request from the current field values on each call, so a test changes a
  // field first and calls this afterwards. The sequence header is set here because sign covers the
  // number with the signature but does not write that header; without it verification fails.
  Headers headers() const {
    DirectTransportOutgoingRequest request;
    request.httpMethod = method;
    request.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    DirectPairedRequestAuth::sign(request, method, target, body, deviceID, key.rawRepresentation(), sequence, timestamp);
    return receivedHeaders(request);
  }
  Bytes publicKey() const { return key.publicKey().rawRepresentation(); }
};

TEST(DirectPairedRequestAuth, SignsTheSevenLineCanonicalText) {
  SignedRequest signedRequest;
  DirectTransportOutgoingRequest request;
  request.setValue("x-kestrova-auth-timestamp", "stale");  // replaced whatever its case
  DirectPairedRequestAuth::sign(request, "put", signedRequest.target, signedRequest.body, signedRequest.deviceID,
                                signedRequest.key, 42, dates::fromWholeSeconds(signedAt) + std::chrono::milliseconds(999));

  const std::string bodyHash = Hex::encode(Sha256::hash(signedRequest.body));
  // The lines are the version label, the method in upper case, the target with its query and
  // escapes untouched, the sequence, the whole seconds, the body hash in hex and the device ID. No
  // newline follows the last one, and a single differing byte would break the signature.
  const std::string canonical = "Kestrova.Direct.Request.v1\nPUT\n/kestrova/v3/upload?offset=0&name=a%2Fb\n42\n" +
                                std::to_string(signedAt) + "\n" + bodyHash + "\nphone-1";
  EXPECT_EQ(DirectPairedRequestAuth::canonicalRequest("put", signedRequest.target, 42, signedAt, bodyHash,
                                                      signedRequest.deviceID),
            canonical);

  const std::vector<std::pair<std::string, std::string>> expectedOrder = {
      {"X-Kestrova-Auth-Timestamp", std::to_string(signedAt)},  // the fraction is truncated
      {"X-Kestrova-Auth", "paired-v1"},
      {"X-Kestrova-Auth-Device-ID", "phone-1"},
      {"X-Kestrova-Auth-Body-SHA256", bodyHash},
  };
  // Four fields from the list plus the signature make five. A sixth would mean that the stale
  // timestamp was kept beside the new one.
  ASSERT_EQ(request.headerFields().size(), 5u);
  for (std::size_t index = 0; index < expectedOrder.size(); ++index) {
    EXPECT_EQ(request.headerFields()[index], expectedOrder[index]);
  }
  const auto signature = Base64::decode(*request.value("x-kestrova-auth-signature"));
  ASSERT_TRUE(signature);
  // The key is new on each run, so the signature is verified against the expected text instead of
  // being compared with a fixed value.
  EXPECT_TRUE(signedRequest.key.publicKey().isValidSignature(*signature, bytesOf(canonical)));
}

TEST(DirectPairedRequestAuth, AnEmptyBodyIsSignedWithTheHashOfNoBytes) {
  SignedRequest request;
  request.method = "GET";
  request.body = {};
  const Headers headers = request.headers();
  // The expected value is a literal, so this does not depend on the hashing helpers being right.
  EXPECT_EQ(headers.at("x-kestrova-auth-body-sha256"), emptyBodyHash);
  EXPECT_TRUE(DirectPairedRequestAuth::verify("get", request.target, {}, headers, request.deviceID, request.publicKey(),
                                              300, request.timestamp, nullptr));
}

TEST(DirectPairedRequestAuth, AcceptsARequestOnceAndADifferentSequenceAgain) {
  SignedRequest request;
  DirectPairedRequestReplayGuard guard;
  const Headers headers = request.headers();
  // 120 seconds late is well inside the 300 allowed, so a refusal below comes from the guard and
  // not from the clock.
  const Date now = request.timestamp + std::chrono::seconds(120);
  auto verify = [&](const Headers& sent, DirectPairedRequestReplayGuard* replayGuard) {
    return DirectPairedRequestAuth::verify("PUT", request.target, request.body, sent, request.deviceID,
                                           request.publicKey(), 300, now, replayGuard);
  };

  EXPECT_TRUE(verify(headers, &guard));
  expectError(Error::replayedRequest(), [&] { verify(headers, &guard); }, "replay");
  EXPECT_STREQ(Error::replayedRequest().what(), "Paired request was already accepted (replay rejected)");

  // The next call to headers signs again with 43. Timestamp and body stay the same, so the
  // sequence alone makes this a new request to the guard.
  request.sequence = 43;
  EXPECT_TRUE(verify(request.headers(), &guard));
  // Without a guard nothing is remembered.
  EXPECT_TRUE(verify(headers, nullptr));
  EXPECT_TRUE(verify(headers, nullptr));
}

// Each case changes one thing about a correctly signed request; the first failing check decides.
TEST(DirectPairedRequestAuth, RefusesInTheOrderOfItsChecks) {
  // What the verifier receives, apart from the expected device ID, which stays that of the signed
  // request in each case.
  struct Inputs {
    std::string method;
    std::string target;
    Bytes body;
    Headers headers;
    Bytes publicKey;
    Date now;
  };
  using Outcome = std::variant<bool, Error>;
  // An expected bool means that verify returns it; an expected Error means that verify throws it.
  // False is kept for requests without the exact paired marker, which is not the same as a refused
  // paired request.
  struct Case {
    std::string label;
    std::function<void(Inputs&)> change;
    Outcome expected;
  };
  const SignedRequest request;
  const auto stale = [](Inputs& in) { in.now = dates::fromWholeSeconds(signedAt + 301); };
  // Numbers are compared by value: "+42" passes because it is parsed to 42 before the signed text
  // is rebuilt. They must still fit their type: 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"unchanged", [](Inputs&) {}, true},
      {"method in another case", [](Inputs& in) { in.method = "Put"; }, true},
      {"exactly 300 s late", [](Inputs& in) { in.now = dates::fromWholeSeconds(signedAt + 300); }, true},
      {"exactly 300 s early", [](Inputs& in) { in.now = dates::fromWholeSeconds(signedAt - 300); }, true},
      {"timestamp with plus sign and zeros",
       [](Inputs& in) { in.headers["x-kestrova-auth-timestamp"] = "+00" + std::to_string(signedAt); }, true},
      {"sequence with plus sign", [](Inputs& in) { in.headers["x-kestrova-sequence"] = "+42"; }, true},
      {"no auth header", [](Inputs& in) { in.headers.erase("x-kestrova-auth"); }, false},
      {"auth value in another case", [](Inputs& in) { in.headers["x-kestrova-auth"] = "Paired-V1"; }, false},
      {"no device header", [](Inputs& in) { in.headers.erase("x-kestrova-auth-device-id"); }, Error::invalidSignature()},
      {"empty device header", [](Inputs& in) { in.headers["x-kestrova-auth-device-id"] = ""; }, Error::invalidSignature()},
      {"another device", [](Inputs& in) { in.headers["x-kestrova-auth-device-id"] = "phone-2"; },
       Error::deviceMismatch(DeviceID("phone-1"), DeviceID("phone-2"))},
      {"no timestamp", [](Inputs& in) { in.headers.erase("x-kestrova-auth-timestamp"); }, Error::invalidSignature()},
      {"timestamp with a space", [](Inputs& in) { in.headers["x-kestrova-auth-timestamp"] = " 1700000000"; },
       Error::invalidSignature()},
      {"timestamp beyond 64 bits", [](Inputs& in) { in.headers["x-kestrova-auth-timestamp"] = "9223372036854775808"; },
       Error::invalidSignature()},
      {"301 s late", stale, Error::invalidSignature()},
      {"body hash in upper case",
       [](Inputs& in) {
         // Upper case hex stands for the same bytes but is refused, so the hash is compared as
         // text, not as decoded bytes.
         std::string& hash = in.headers["x-kestrova-auth-body-sha256"];
         for (char& character : hash) character = static_cast<char>(std::toupper(character));
       },
       Error::bodyHashMismatch()},
      {"body changed after signing", [](Inputs& in) { in.body.push_back('!'); }, Error::bodyHashMismatch()},
      {"no signature", [](Inputs& in) { in.headers.erase("x-kestrova-auth-signature"); }, Error::invalidSignature()},
      {"signature not base64", [](Inputs& in) { in.headers["x-kestrova-auth-signature"] = "not base64!"; },
       Error::invalidSignature()},
      {"public key of 10 bytes", [](Inputs& in) { in.publicKey = Bytes(10, 4); }, Error::invalidPublicKey()},
      {"stale with a bad key: the clock is checked first",
       [&](Inputs& in) {
         // Each fault alone gives a different error, a bad key invalidPublicKey and a late clock
         // invalidSignature, so the error returned shows which check ran first.
         stale(in);
         in.publicKey = Bytes(10, 4);
       },
       Error::invalidSignature()},
      {"another device's key", [](Inputs& in) { in.publicKey = P256PrivateKey::generate().publicKey().rawRepresentation(); },
       Error::invalidSignature()},
      {"no sequence header", [](Inputs& in) { in.headers.erase("x-kestrova-sequence"); }, Error::invalidSignature()},
      {"negative sequence", [](Inputs& in) { in.headers["x-kestrova-sequence"] = "-42"; }, Error::invalidSignature()},
      {"another sequence", [](Inputs& in) { in.headers["x-kestrova-sequence"] = "41"; }, Error::invalidSignature()},
      {"another query", [](Inputs& in) { in.target = "/kestrova/v3/upload?offset=1&name=a%2Fb"; },
       Error::invalidSignature()},
      {"another method", [](Inputs& in) { in.method = "POST"; }, Error::invalidSignature()},
      {"a bare r and s instead of DER",
       [](Inputs& in) {
         // The values r and s stay those of the valid signature and only their encoding changes,
         // so the refusal is about the format.
         const Bytes der = *Base64::decode(in.headers["x-kestrova-auth-signature"]);
         in.headers["x-kestrova-auth-signature"] = Base64::encode(rawSignatureOf(der));
       },
       Error::invalidSignature()},
  };

  for (const auto& testCase : cases) {
    // Built anew for each case, so that one case's change cannot reach the next. The key belongs
    // to the shared request and stays the same.
    Inputs in{"PUT", request.target, request.body, request.headers(), request.publicKey(), request.timestamp};
    testCase.change(in);
    // Captures the inputs by reference and runs after the change. No guard is passed, because the
    // cases repeat one timestamp and sequence and would otherwise be refused as replays.
    auto run = [&] {
      return DirectPairedRequestAuth::verify(in.method, in.target, in.body, in.headers, request.deviceID, in.publicKey,
                                             300, in.now, nullptr);
    };
    if (const bool* expected = std::get_if<bool>(&testCase.expected)) {
      EXPECT_EQ(run(), *expected) << testCase.label;
    } else {
      expectError(std::get<Error>(testCase.expected), run, testCase.label);
    }
  }
  EXPECT_STREQ(Error::deviceMismatch(DeviceID("phone-1"), DeviceID("phone-2")).what(),
               "Paired request auth device mismatch: expected phone-1, got phone-2");
}

TEST(DirectPairedRequestAuth, ChecksTheHeadBeforeTheBodyArrives) {
  SignedRequest request;
  const Headers headers = request.headers();
  // Takes neither a body nor a guard, so passing here settles only the headers. The full verify is
  // still needed once the body is there.
  auto beforeBody = [&](const Headers& sent) {
    return DirectPairedRequestAuth::verifyHeadersBeforeBody("PUT", request.target, sent, request.deviceID,
                                                            request.publicKey(), 300, request.timestamp);
  };
  EXPECT_TRUE(beforeBody(headers));
  // The head trusts the claimed hash; the body that arrives later does not match it.
  expectError(Error::bodyHashMismatch(), [&] {
    DirectPairedRequestAuth::verify("PUT", request.target, bytesOf("forged"), headers, request.deviceID,
                                    request.publicKey(), 300, request.timestamp, nullptr);
  });

  expectError(Error::invalidSignature(), [&] { beforeBody({}); }, "no headers at all");
  Headers shortHash = headers;
  // With no body to compare against, the claimed hash can only be checked for its form, and three
  // characters are too few for a SHA-256 in hex.
  shortHash["x-kestrova-auth-body-sha256"] = "abc";
  expectError(Error::invalidSignature(), [&] { beforeBody(shortHash); }, "short body hash");
  // Empty headers raised an error above, while a well-formed hash alone gives false. The form of
  // the hash is therefore checked before the paired marker.
  EXPECT_FALSE(beforeBody({{"x-kestrova-auth-body-sha256", emptyBodyHash}}));
}

TEST(DirectPairedRequestAuth, RefusesAPrivateKeyThatIsNotOne) {
  DirectTransportOutgoingRequest request;
  expectError(Error::invalidPrivateKey(), [&] {
    DirectPairedRequestAuth::sign(request, "GET", "/", {}, DeviceID("phone-1"), Bytes(32, 0), 1,
                                  dates::fromWholeSeconds(signedAt));
  });
  // The key is refused before any header is written, so a failed signing leaves no half-signed
  // request behind.
  EXPECT_TRUE(request.headerFields().empty());
}

}  // namespace direct_paired_request_auth_test
}  // namespace kestrova
