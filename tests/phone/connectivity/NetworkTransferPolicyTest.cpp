/*
 * Checks how a transfer policy and a description of the network turn into a decision, and how
 * these types travel as JSON. A table feeds pairs to evaluate() and compares the status, and
 * further tests pin the user-facing sentences and the JSON forms. Policies are written as
 * expensive allowed, constrained allowed, size limit; contexts as reachable, expensive,
 * constrained, expected bytes.
 */
#include "phone/connectivity/NetworkTransferPolicy.h"

#include <gtest/gtest.h>

#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace network_transfer_policy_test {

using Status = NetworkTransferDecisionStatus;

// The strict row breaks both network rules and reports the constrained one, so that rule is tested
// before the expensive one.
TEST(NetworkTransferPolicy, TheFirstMatchingRuleDecides) {
  struct Case {
    NetworkTransferPolicy policy;
    NetworkTransferContext context;
    Status status;
  };
  const NetworkTransferPolicy strict{false, false, std::nullopt};
  // Being offline blocks even onDemand(), which permits everything else. The size rule needs both
  // a limit and a known size: 1001 against 1000 is blocked, while an unknown size passes. A limit
  // of 0 is a real limit, blocking 1 byte but letting 0 through, and only a missing one means
  // unlimited.
  const Case cases[] = {
      {NetworkTransferPolicy::onDemand(), {false, true, true, 10}, Status::blockedOffline},  // offline wins
      {strict, {true, true, true, std::nullopt}, Status::blockedConstrainedNetwork},
      {{false, true, std::nullopt}, {true, true, true, std::nullopt}, Status::blockedExpensiveNetwork},
      {{true, true, std::nullopt}, {true, true, true, std::nullopt}, Status::allowed},
      {{true, true, 1000}, {true, false, false, 1000}, Status::allowed},  // equal to the limit passes
      {{true, true, 1000}, {true, false, false, 1001}, Status::blockedLargeAutomaticTransfer},
      {{true, true, 1000}, {true, false, false, std::nullopt}, Status::allowed},
      {{true, true, std::nullopt}, {true, false, false, std::int64_t{1} << 62}, Status::allowed},
      {{true, true, 0}, {true, false, false, 1}, Status::blockedLargeAutomaticTransfer},
      {{true, true, 0}, {true, false, false, 0}, Status::allowed},
      {{true, true, -5}, {true, false, false, -6}, Status::allowed},  // a signed comparison
  };
  for (const auto& c : cases) {
    const auto decision = c.policy.evaluate(c.context);
    // Policy and context are printed on failure, because the table rows have no names.
    EXPECT_EQ(decision.status, c.status) << Json::encode(c.policy, JsonFormat{}) << Json::encode(c.context, JsonFormat{});
    EXPECT_EQ(decision.allowsTransfer(), c.status == Status::allowed);
    // A hint is present exactly when the transfer is blocked.
    EXPECT_EQ(decision.recoveryHint.has_value(), c.status != Status::allowed);
  }
}

TEST(NetworkTransferPolicy, DecisionsCarryTheirSentences) {
  // Each context below trips at most one rule of this policy, so every sentence can be tied to its
  // cause. With the limit at 10, 11 bytes are blocked and 1 is allowed.
  const NetworkTransferPolicy strict{false, false, 10};
  EXPECT_EQ(strict.evaluate({false, false, false, std::nullopt}),
            (NetworkTransferDecision{Status::blockedOffline, "Automatic transfer is paused because the network is offline.",
                                     "Connect to Wi-Fi or an available direct route, then retry."}));
  EXPECT_EQ(strict.evaluate({true, false, true, std::nullopt}).message,
            "Automatic transfer is paused because Low Data Mode is active.");
  EXPECT_EQ(strict.evaluate({true, true, false, std::nullopt}).recoveryHint,
            "Use Wi-Fi or explicitly allow cellular/metered sync.");
  EXPECT_EQ(strict.evaluate({true, false, false, 11}).message,
            "Automatic transfer is paused because the file is larger than the automatic-transfer limit.");
  EXPECT_EQ(strict.evaluate({true, false, false, 1}).message,
            "Automatic transfer is allowed on the current network policy.");
}

TEST(NetworkTransferPolicy, JsonFormsLeaveOutAbsentOptionalsAndRequireTheRest) {
  // Keys are written in alphabetical order, not in field order, and the absent limit leaves no key
  // behind.
  EXPECT_EQ(Json::encode(NetworkTransferPolicy{true, false, std::nullopt}, JsonFormat{}),
            R"({"allowsConstrainedNetworkAccess":false,"allowsExpensiveNetworkAccess":true})");
  const auto allowed = NetworkTransferPolicy::onDemand().evaluate({true, false, false, std::nullopt});
  EXPECT_EQ(Json::encode(allowed, JsonFormat{}).find("recoveryHint"), std::string::npos);
  // The text has no recoveryHint key, so equality after the round trip shows that a missing
  // optional decodes as absent.
  EXPECT_EQ(Json::decode<NetworkTransferDecision>(Json::encode(allowed, JsonFormat{}), JsonFormat{}), allowed);

  // An explicit null means the same as a missing key. This also pins onDemand() as both flags true
  // with no limit.
  EXPECT_EQ(Json::decode<NetworkTransferPolicy>(
                R"({"allowsExpensiveNetworkAccess":true,"allowsConstrainedNetworkAccess":true,"automaticLargeTransferLimitBytes":null})",
                JsonFormat{}),
            NetworkTransferPolicy::onDemand());
  EXPECT_EQ(Json::decode<NetworkTransferContext>(R"({"isReachable":true,"isExpensive":false,"isConstrained":false,"expectedBytes":7})",
                                                 JsonFormat{})
                .expectedBytes,
            7);
  // The flags are strict booleans: the number 1 is refused, not read as true.
  const char* refused[] = {
      R"({"allowsExpensiveNetworkAccess":true})",  // a missing flag is not defaulted
      R"({"allowsExpensiveNetworkAccess":1,"allowsConstrainedNetworkAccess":true})",
  };
  for (const char* text : refused) EXPECT_THROW(Json::decode<NetworkTransferPolicy>(text, JsonFormat{}), JsonError) << text;
  // The hint may be missing, as the round trip above shows, so the refusal comes from "blocked",
  // which is not a status name.
  EXPECT_THROW(Json::decode<NetworkTransferDecision>(R"({"status":"blocked","message":"m"})", JsonFormat{}), JsonError);
}

}  // namespace network_transfer_policy_test
}  // namespace kestrova
