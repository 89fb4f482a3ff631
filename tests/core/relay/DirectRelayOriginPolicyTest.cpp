/*
 * Pins down which relayed requests may reach the local origin, as tables of inputs and verdicts. A
 * target passes when its path lies under a versioned API prefix, has no segment or escape that
 * could lead elsewhere, and its query, if present, is well formed. Separate tables cover the
 * request headers that must not be forwarded and the wording of the bridge's errors.
 */
#include <gtest/gtest.h>

#include "core/relay/DirectRelayOriginBridgeError.h"
#include "core/relay/DirectRelayOriginPolicy.h"

namespace kestrova {
namespace direct_relay_origin_policy_test {

using Policy = DirectRelayOriginPolicy;
using Error = DirectRelayOriginBridgeError;

// What validateOriginTarget makes of a target: nothing, or the text its invalidURL carries.
std::optional<std::string> refusal(std::string_view path, std::optional<std::string_view> query) {
  // Only the bridge's own error type is caught, so any other exception fails the test instead of
  // counting as a refusal.
  try {
    Policy::validateOriginTarget(path, query);
    return std::nullopt;
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), Error::Case::invalidURL);
    EXPECT_EQ(error.message(), "Invalid direct relay bridge URL: " + error.payload());
    return error.payload();
  }
}

TEST(DirectRelayOriginPolicy, KeepsRelayedRequestsOnVersionedAPIPaths) {
  struct Case {
    const char* path;
    bool apiPath;
  };
  // The version needs at least one ASCII digit and a slash after it: "/kestrova/v2/" passes, while
  // "/kestrova/v2" and "/kestrova/v/x" do not. Matching is case-sensitive.
  const Case cases[] = {
      {"/kestrova/v1/snapshot", true},
      {"/kestrova/v3/hello", true},
      {"/kestrova/v12/x", true},
      {"/kestrova/v2/", true},
      {"/kestrova/v2", false},
      {"/kestrova/v/x", false},
      {"/kestrova/local/overview", false},
      {"/Kestrova/v2/status", false},
      {"/kestrova/v\u0663/x", false},  // an Arabic-Indic digit three
      {"/kestrova/v2\r\n/x", false},
      {"kestrova/v2/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::isKestrovaAPIPath(c.path), c.apiPath) << c.path;
    // With no query and no odd characters in the accepted rows, both functions must agree, and a
    // refusal must name the path unchanged.
    EXPECT_EQ(refusal(c.path, std::nullopt), c.apiPath ? std::nullopt : std::optional<std::string>(c.path)) << c.path;
  }
}

TEST(DirectRelayOriginPolicy, RefusesPathsThatLeaveOrHideTheirRoute) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // Escapes are judged by what they decode to. "%C3%A9" is a complete UTF-8 letter and passes,
  // while "%2F", "%5C" and "%2e%2e" would bring in a separator or a parent segment after the check
  // and are refused in either hex case.
  const Case cases[] = {
      {"/kestrova/v2//items", true},
      {"/kestrova/v2/items/caf%C3%A9", true},  // a non-ASCII letter, encoded
      {"/kestrova/v2/a-b_c.d~e!$&'()*+,:=@", true},
      {"/kestrova/v2/.../x", true},  // three dots are a name
      {"/kestrova/v2/items%2Fsecret", false},
      {"/kestrova/v2/items%2fsecret", false},
      {"/kestrova/v2/%2e%2e/local/overview", false},
      {"/kestrova/v2/%2E/x", false},
      {"/kestrova/v2/../local/overview", false},
      {"/kestrova/v2/./x", false},
      {"/kestrova/v2/..", false},
      {"/kestrova/v2/a%5Cb", false},
      {"/kestrova/v2/a%00b", false},
      {"/kestrova/v2/a;b", false},
      {"/kestrova/v2/a b", false},
      {"/kestrova/v2/a?b", false},
      {"/kestrova/v2/a#b", false},
      {"/kestrova/v2/caf\u00e9", false},
      {"/kestrova/v2/a%2", false},
      {"/kestrova/v2/a%", false},
      {"/kestrova/v2/a%zz", false},
      {"/kestrova/v2/a%C3", false},  // decodes to a cut UTF-8 sequence
      {"/kestrova/v2/a%FF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.path, std::nullopt), c.accepted ? std::nullopt : std::optional<std::string>(c.path)) << c.path;
  }
}

TEST(DirectRelayOriginPolicy, ChecksPresentQueriesAndNamesThemWhenRefused) {
  struct Case {
    std::optional<std::string_view> query;
    bool accepted;
  };
  // Queries are looser than paths, since a slash, a question mark and a semicolon are all fine
  // here. Raw spaces, raw non-ASCII, "#" and broken escapes are still refused.
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"since=5", true},
      {"a=1;b=2", true},
      {"path=/x/y", true},
      {"q=what?", true},
      {"name=caf%C3%A9", true},
      {"a=1 2", false},
      {"a=%G1", false},
      {"a=%", false},
      {"a=%C3", false},
      {"a=\u00e9", false},
      {"a=1#frag", false},
  };
  for (const auto& c : cases) {
    // The query is dereferenced only in refused rows, so a row without a query has to be an
    // accepted one.
    const auto expected = c.accepted ? std::nullopt : std::optional<std::string>(std::string(*c.query));
    EXPECT_EQ(refusal("/kestrova/v2/changes", c.query), expected) << c.query.value_or("(none)");
  }
  // The path is checked first and named, whatever the query holds.
  EXPECT_EQ(refusal("/kestrova/local/x", "a b"), "/kestrova/local/x");
}

TEST(DirectRelayOriginPolicy, BlocksCredentialHeadersInAnyCase) {
  struct Case {
    const char* name;
    bool blocked;
  };
  // Authorization and the local token are matched as whole names, whereas the relay headers are
  // matched by the prefix "x-kestrova-relay-" including its last dash. That is why
  // "x-kestrova-relayed" and "X-Kestrova-Local-Token-2" pass.
  const Case cases[] = {
      {"Authorization", true},
      {"AUTHORIZATION", true},
      {"authorization", true},
      {"X-Kestrova-Relay-Tunnel-ID", true},
      {"x-kestrova-relay-anything", true},
      {"X-KESTROVA-RELAY-", true},
      {"X-Kestrova-Local-Token", true},
      {"x-KESTROVA-local-TOKEN", true},
      {"x-kestrova-relayed", false},
      {"x-kestrova-relay", false},
      {"Proxy-Authorization", false},
      {"X-Kestrova-Signature", false},
      {"X-Kestrova-Local-Token-2", false},
      {"Content-Type", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Policy::isBlockedRequestHeader(c.name), c.blocked) << c.name;
}

TEST(DirectRelayOriginBridgeError, DescribesEachCase) {
  EXPECT_EQ(Error::invalidRelayStatus(502).message(), "Direct relay bridge returned HTTP 502");
  EXPECT_EQ(Error::unsupportedRelayMethod("TRACE").message(),
            "Direct relay bridge cannot forward unsupported method TRACE");
  EXPECT_EQ(Error::invalidResponse().message(), "Direct relay bridge returned an invalid response");
  // Two errors of the same case are equal only if their payloads are equal too.
  EXPECT_EQ(Error::invalidURL("x"), Error::invalidURL("x"));
  EXPECT_NE(Error::invalidURL("x"), Error::invalidURL("y"));
}

}  // namespace direct_relay_origin_policy_test
}  // namespace kestrova
