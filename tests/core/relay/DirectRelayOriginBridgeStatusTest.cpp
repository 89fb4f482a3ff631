/*
 * Checks how a bridge status is written to JSON and read back. The tests start from a status whose
 * optional fields are unset, encode it with one shared format, and then either look at the keys
 * that came out or decode the text again and compare whole objects.
 */
#include <gtest/gtest.h>

#include "core/relay/DirectRelayOriginBridgeStatus.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_relay_origin_bridge_status_test {

const JsonFormat statusFormat{.pretty = true};

DirectRelayOriginBridgeStatus minimalStatus() {
  DirectRelayOriginBridgeStatus status;
  status.enabled = true;
  status.running = false;
  status.relayBaseURL = "https://relay.example.test/";
  status.tunnelID = "tunnel-1";
  status.targetDeviceID = "mac-1";
  status.localOriginBaseURL = "http://127.0.0.1:8731/";
  status.bridgedRequestCount = 3;
  return status;
}

TEST(DirectRelayOriginBridgeStatus, LeavesAbsentOptionalsOut) {
  const DirectRelayOriginBridgeStatus status = minimalStatus();
  const JsonValue root = JsonParser::parse(Json::encode(status, statusFormat));
  std::vector<std::string> keys;
  for (const auto& member : root.asObject()) keys.push_back(member.key);
  // The comparison covers order as well as names: the keys must come out sorted, and an unset
  // optional must be missing altogether, not written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridgedRequestCount", "enabled", "localOriginBaseURL", "relayBaseURL",
                                            "running", "targetDeviceID", "tunnelID"}));
  EXPECT_EQ(Json::decode<DirectRelayOriginBridgeStatus>(Json::encode(status, statusFormat), statusFormat), status);
}

TEST(DirectRelayOriginBridgeStatus, RoundTripsEveryFieldAndTellsAbsentFromZero) {
  DirectRelayOriginBridgeStatus full = minimalStatus();
  full.lastRequestID = "req-9";
  full.lastError = "Direct relay bridge returned HTTP 502";
  full.lastDisconnectReason = "closed";
  full.lastDisconnectAt = dates::fromWholeSeconds(1'700'000'000);
  full.connectionCount = 0;
  EXPECT_EQ(Json::decode<DirectRelayOriginBridgeStatus>(Json::encode(full, statusFormat), statusFormat), full);

  // Equality has to see the difference between a count of zero and no count, or the round trip
  // above could lose the zero unnoticed.
  DirectRelayOriginBridgeStatus withoutCount = full;
  withoutCount.connectionCount.reset();
  EXPECT_NE(withoutCount, full);
}

}  // namespace direct_relay_origin_bridge_status_test
}  // namespace kestrova
