/*
 * Checks which v3 requests are let through, refused or failed for lack of disk, and which older
 * routes count as gone. A gate case starts from compliant facts for a POST, breaks at most two of
 * them and compares the whole decision; the same facts then go through the rules, which must agree
 * on kind, status and body. Low disk is a separate argument, so it can be combined with a refusal
 * to show which one wins. The legacy check looks at method and path text alone and shares nothing
 * with the gate.
 */
#include "agent/v3/V3TransportGate.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/v3/V3LegacyGone.h"
#include "agent/v3/V3TransportGateRules.h"

namespace kestrova {
namespace v3_transport_gate_test {

const V3RoutePath list{V3Route::list};
const V3RoutePath uploadChunk{V3Route::uploadChunk};

// The cases with two faults pin the order of the checks: bearer-only with a replay gives
// "unauthorized", a replay with an unsealed body gives "replayed request", and an unsealed GET
// gives 426 rather than 405. Reordering the gate changes these answers even though the
// single-fault cases still pass.
TEST(V3TransportGate, TheFirstFailedRequirementDecides) {
  struct Case {
    const char* name;
    std::function<void(V3RequestFacts&)> change;
    V3GateDecision expected;
  };
  // This refusal and the next share status 401 and the reason phrase, so only the body tells them
  // apart.
  const auto unauthorized = V3GateDecision::refuse(401, "Unauthorized", "unauthorized");
  const auto replayed = V3GateDecision::refuse(401, "Unauthorized", "replayed request");
  const auto upgrade = V3GateDecision::refuse(426, "Upgrade Required", "upgrade required");
  // The method is matched without regard to letter case but is not trimmed: "post" proceeds, "POST
  // " with its trailing space gets 405.
  const Case cases[] = {
      {"compliant", [](V3RequestFacts&) {}, V3GateDecision::proceed()},
      {"bearer only", [](V3RequestFacts& f) { f.bearerOnly = true; }, unauthorized},
      {"unsigned", [](V3RequestFacts& f) { f.pairedSignatureVerified = false; }, unauthorized},
      {"bearer and replayed", [](V3RequestFacts& f) { f.bearerOnly = true; f.replayed = true; }, unauthorized},
      {"paired, replayed, unsealed", [](V3RequestFacts& f) { f.replayed = true; f.bodySealed = false; }, replayed},
      {"plain transport", [](V3RequestFacts& f) { f.requestsDirectTransport = false; }, upgrade},
      {"unsealed", [](V3RequestFacts& f) { f.bodySealed = false; }, upgrade},
      {"envelope 1", [](V3RequestFacts& f) { f.requestsEnvelopeV2 = false; }, upgrade},
      {"no identity key", [](V3RequestFacts& f) { f.originHasIdentityKey = false; }, upgrade},
      {"unsealed GET", [](V3RequestFacts& f) { f.bodySealed = false; f.method = "GET"; }, upgrade},
      {"post", [](V3RequestFacts& f) { f.method = "post"; }, V3GateDecision::proceed()},
      {"GET", [](V3RequestFacts& f) { f.method = "GET"; },
       V3GateDecision::refuse(405, "Method Not Allowed", "method not allowed")},
      {"POST with a space", [](V3RequestFacts& f) { f.method = "POST "; },
       V3GateDecision::refuse(405, "Method Not Allowed", "method not allowed")},
  };
  for (const auto& c : cases) {
    // Built anew for every case, because change edits the facts in place.
    auto facts = V3RequestFacts::compliant("POST");
    c.change(facts);
    EXPECT_EQ(V3TransportGate::decide(facts, list, false), c.expected) << c.name;
    // The rules without reason phrases agree with the gate.
    const auto outcome = V3TransportGateRules::evaluate(facts, list);
    EXPECT_EQ(outcome.kind == V3GateOutcome::Kind::accept, c.expected.kind == V3GateDecision::Kind::proceed) << c.name;
    EXPECT_EQ(outcome.status, c.expected.status) << c.name;
    EXPECT_EQ(outcome.body, c.expected.body) << c.name;
  }
}

TEST(V3TransportGate, ALowDiskFailsOnlyTheWritingRoutesAndOnlyAfterTheRefusals) {
  const auto compliant = V3RequestFacts::compliant("POST");
  for (const auto route : {V3Route::create, V3Route::uploadStart, V3Route::uploadChunk, V3Route::uploadCommit}) {
    EXPECT_EQ(V3TransportGate::decide(compliant, V3RoutePath{route}, true), V3GateDecision::fail(V3Error(V3ErrorCode::diskLow)))
        << rawValue(route);
    EXPECT_EQ(V3TransportGate::decide(compliant, V3RoutePath{route}, false), V3GateDecision::proceed()) << rawValue(route);
  }
  for (const auto route : {V3Route::hello, V3Route::list, V3Route::items, V3Route::changes, V3Route::revalidate,
                           V3Route::search}) {
    EXPECT_EQ(V3TransportGate::decide(compliant, V3RoutePath{route}, true), V3GateDecision::proceed()) << rawValue(route);
    EXPECT_EQ(V3TransportGateRules::diskGuard(V3RoutePath{route}, true), std::nullopt) << rawValue(route);
  }
  // With the disk low and the signature unverified, the answer must be 401: a caller who has not
  // proved itself learns nothing about the disk.
  auto unverified = compliant;
  unverified.pairedSignatureVerified = false;
  EXPECT_EQ(V3TransportGate::decide(unverified, uploadChunk, true).status, 401);
}

// Two kinds of rule are covered. The fixed paths are gone for one method only, while paths below
// an item's children are gone here under GET, PUT, DELETE, POST and PATCH alike.
TEST(V3LegacyGone, TheRoutesV3Replaces) {
  struct Case {
    const char* method;
    const char* path;
    bool gone;
  };
  // Pieces are what lies between slashes, counting the empty one before the first slash.
  // "/kestrova/v1/items/p/children" has six; a trailing slash adds an empty seventh, which is
  // enough to make it gone.
  const Case cases[] = {
      {"GET", "/kestrova/v1/snapshot", true},
      {"get", "/kestrova/v1/snapshot", true},
      {"POST", "/kestrova/v1/snapshot", false},
      {"GET", "/kestrova/v1/snapshot/", false},
      {"GET", "/kestrova/v1/snapshot?x=1", false},  // compared exactly as received
      {"POST", "/kestrova/v1/snapshot/refresh", true},
      {"GET", "/kestrova/v1/snapshot/refresh", false},
      {"get", "/kestrova/v2/changes", true},
      {"POST", "/kestrova/v2/changes", false},
      {"GET", "/kestrova/v2/status", false},
      {"GET", "/kestrova/v1/items/p/children", false},  // six pieces
      {"GET", "/kestrova/v1/items/p/children/", true},
      {"PUT", "/kestrova/v1/items/p/children/n", true},
      {"DELETE", "/kestrova/v1/items/p/children/n/content/uploads/u/commit", true},
      {"POST", "/kestrova/v1/items//children/n/folder", true},  // the parent is not examined
      {"PATCH", "/kestrova/v1/items/p/child/n", false},
      {"PATCH", "/kestrova/v1/items/i", false},
      {"GET", "kestrova/v1/items/p/children/n", false},
      {"GET", "/kestrova/v2/items/p/children/n", false},
      {"GET", "/Kestrova/v1/items/p/children/n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(V3LegacyGone::isGone(c.method, c.path), c.gone) << c.method << " " << c.path;
}

}  // namespace v3_transport_gate_test
}  // namespace kestrova
