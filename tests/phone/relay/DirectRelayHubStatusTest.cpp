/*
 * Checks how relay usage figures become the text, fractions and warnings shown to a user. A hub
 * status yields a summary or a snapshot, taken from a preferred tunnel when it is listed and from
 * the hub's totals otherwise; the snapshot then derives its own texts. A single tunnel's status,
 * decoded from JSON, is turned into a hub with one tunnel so that the same path serves both.
 */
#include "phone/relay/DirectRelayHubStatus.h"

#include <gtest/gtest.h>

#include "phone/relay/DirectRelayWorkerTunnelStatus.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace direct_relay_hub_status_test {

// The units are 64-bit because products such as 5 * GB do not fit in 32 bits.
constexpr std::int64_t KB = 1024;
constexpr std::int64_t MB = 1024 * KB;
constexpr std::int64_t GB = 1024 * MB;

TEST(DirectRelayHubStatus, ByteTextTruncatesInUnitsOf1024) {
  // Fractions are cut, not rounded, so 1536 bytes, or 1.5 KB, read "1 KB". Negative amounts stay
  // in bytes, and GB is the largest unit, hence "4096 GB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "-5 B"},      {0, "0 B"},          {1023, "1023 B"},    {1024, "1 KB"},          {1536, "1 KB"},
      {MB - 1, "1023 KB"}, {MB, "1 MB"},      {GB - 1, "1023 MB"}, {5 * GB + 1, "5 GB"},    {4096 * GB, "4096 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(DirectRelayHubStatus::byteText(bytes), text) << bytes;
}

// The relayed total is fixed at 3 MB, unlike any tunnel's figure below, so a summary shows which
// source it used.
DirectRelayHubStatus hub(std::int64_t tunnelCount, std::int64_t storedBytes, std::vector<DirectRelayTunnelStatus> tunnels) {
  return {"ok", "buffered", 0, 0, 0, storedBytes, 3 * MB, tunnelCount, std::move(tunnels)};
}

TEST(DirectRelayHubStatus, SummariesPreferAListedTunnel) {
  EXPECT_EQ(DirectRelayHubStatus({"ok", "m", 0, 0, 0, 0, 0, 0, {}}).usageSummary(std::nullopt),
            "Relay used 0 B; stores 0 B; 0 tunnels");
  const DirectRelayTunnelStatus limited{"t1", "mac-1", 2 * KB, 10 * KB, "ok"};
  const DirectRelayTunnelStatus open{"t2", "mac-2", 5, std::nullopt, "ok"};
  const DirectRelayTunnelStatus zeroLimit{"t3", "mac-3", 5, 0, "ok"};
  // Three tunnels are listed but the count says 2; the texts repeat the reported count and do not
  // measure the list.
  const auto status = hub(2, 2048, {limited, open, zeroLimit});
  struct Case {
    std::optional<std::string> preferred;
    const char* summary;
  };
  // The preferred identifier is trimmed before matching, and a blank or unmatched one falls back
  // to the totals. A limit of 0 is still printed as "of 0 B", whereas an absent limit drops that
  // part.
  const Case cases[] = {
      {std::nullopt, "Relay used 3 MB; stores 2 KB; 2 tunnels"},
      {"  t1 \n", "Relay tunnel t1 used 2 KB of 10 KB (ok); stores 2 KB; 2 tunnels"},
      {"t2", "Relay tunnel t2 used 5 B (ok); stores 2 KB; 2 tunnels"},
      {"t3", "Relay tunnel t3 used 5 B of 0 B (ok); stores 2 KB; 2 tunnels"},
      {"T1", "Relay used 3 MB; stores 2 KB; 2 tunnels"},  // identifiers match exactly
      {"   ", "Relay used 3 MB; stores 2 KB; 2 tunnels"},
  };
  for (const auto& c : cases) EXPECT_EQ(status.usageSummary(c.preferred), c.summary) << c.preferred.value_or("none");
  EXPECT_EQ(hub(1, 0, {}).usageSummary(std::nullopt), "Relay used 3 MB; stores 0 B; 1 tunnel");

  const auto tunnelSnapshot = status.usageSnapshot(" t1");
  // Identifiers, usage, limit and state come from the tunnel, but the stored bytes and tunnel
  // count remain the hub's.
  EXPECT_EQ(tunnelSnapshot, (DirectRelayUsageSnapshot{"t1", "mac-1", 2 * KB, 10 * KB, "ok", 2048, 2}));
  EXPECT_EQ(tunnelSnapshot.quotaText(), "10 KB");
  EXPECT_EQ(status.usageSnapshot("nowhere"),
            (DirectRelayUsageSnapshot{std::nullopt, std::nullopt, 3 * MB, std::nullopt, "unknown", 2048, 2}));
  EXPECT_EQ(status.usageSnapshot("nowhere").quotaText(), "Unlimited");
  // A limit of 0 gives no fraction, since there is nothing to divide by.
  EXPECT_FALSE(status.usageSnapshot("t3").usageFraction());
}

TEST(DirectRelayUsageSnapshot, FractionAndWarnings) {
  struct Case {
    std::int64_t relayed;
    std::optional<std::int64_t> limit;
    const char* state;
    std::int64_t stored;
    std::optional<double> fraction;
    std::optional<std::string> warning;
  };
  // The fraction is held between 0 and 1, so -10 gives 0.0 and 150 of 100 gives 1.0. The quota
  // warning starts at 0.9. An exhausted state is recognised despite blanks and capitals, and needs
  // neither high usage nor a limit.
  const Case cases[] = {
      {0, 100, "ok", 0, 0.0, std::nullopt},
      {89, 100, "ok", 0, 0.89, std::nullopt},
      {89, 100, "ok", 1, 0.89, "Relay is storing buffered bytes"},
      {90, 100, "ok", 0, 0.9, "Relay quota almost full"},
      {150, 100, "ok", 0, 1.0, "Relay quota almost full"},  // over the limit, state not exhausted
      {10, 100, " Exceeded \n", 0, 0.1, "Relay quota exhausted"},
      {10, std::nullopt, "over_limit", 0, std::nullopt, "Relay quota exhausted"},
      {-10, 100, "ok", 0, 0.0, std::nullopt},
      {10, 0, "ok", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const DirectRelayUsageSnapshot snapshot{"t", "m", c.relayed, c.limit, c.state, c.stored, 1};
    EXPECT_EQ(snapshot.usageFraction(), c.fraction) << c.relayed << " " << c.state;
    EXPECT_EQ(snapshot.quotaWarningText(), c.warning) << c.relayed << " " << c.state;
  }
  const DirectRelayUsageSnapshot texts{std::nullopt, std::nullopt, 1536, std::nullopt, "ok", 5 * GB, 1};
  EXPECT_EQ(texts.usageText(), "1 KB");
  EXPECT_EQ(texts.storageText(), "5 GB");
}

TEST(DirectRelayWorkerTunnelStatus, BecomesAOneTunnelHub) {
  const auto decode = [](const std::string& text) { return Json::decode<DirectRelayWorkerTunnelStatus>(text, JsonFormat{}); };
  // Left open after a comma, so each case adds its own remaining fields and the closing brace.
  const std::string head = R"({"status":"ready","relayMode":"stream","storedBytes":7,"tunnelID":"t1","targetDeviceID":"mac-1",)";

  const auto bare = decode(head + R"("bridge":{"connected":true}})");
  // Absent optional fields are left out of the encoding rather than written as null, and the keys
  // come out in alphabetical order.
  EXPECT_EQ(Json::encode(bare, JsonFormat{}),
            R"({"bridge":{"connected":true},"relayMode":"stream","status":"ready","storedBytes":7,"targetDeviceID":"mac-1","tunnelID":"t1"})");
  EXPECT_EQ(bare.hubStatus(),
            (DirectRelayHubStatus{"ready", "stream", 0, 0, 0, 7, 0, 1, {{"t1", "mac-1", 0, std::nullopt, "ok"}}}));
  EXPECT_THROW(decode(head + R"("inflightStreams":1})"), JsonError);  // no bridge

  struct Case {
    const char* rest;
    DirectRelayHubStatus hub;
  };
  // A disconnected bridge replaces the reported status with "bridge_offline". Usage equal to the
  // limit is already exceeded: 100 of 100 is, 99 of 100 is not, and 0 of 0 is. Without a limit the
  // state stays "ok", and missing counts become 0.
  const Case cases[] = {
      {R"("bridge":{"connected":false,"connectedAt":"x"},"inflightStreams":3,"usage":{"today":{"requests":4,"relayedBytes":100},"dailyByteLimit":100}})",
       {"bridge_offline", "stream", 0, 3, 4, 7, 100, 1, {{"t1", "mac-1", 100, 100, "exceeded"}}}},
      {R"("bridge":{"connected":true},"usage":{"today":{"requests":4,"relayedBytes":99},"dailyByteLimit":100}})",
       {"ready", "stream", 0, 0, 4, 7, 99, 1, {{"t1", "mac-1", 99, 100, "ok"}}}},
      {R"("bridge":{"connected":true},"usage":{"dailyByteLimit":0}})",
       {"ready", "stream", 0, 0, 0, 7, 0, 1, {{"t1", "mac-1", 0, 0, "exceeded"}}}},
      {R"("bridge":{"connected":true},"usage":{"today":{"day":"2026-12-13"}}})",
       {"ready", "stream", 0, 0, 0, 7, 0, 1, {{"t1", "mac-1", 0, std::nullopt, "ok"}}}},
  };
  for (const auto& c : cases) {
    const auto status = decode(head + c.rest);
    EXPECT_EQ(status.hubStatus(), c.hub) << c.rest;
    // Encoding and decoding again must lose nothing, including which optional fields were absent.
    EXPECT_EQ(decode(Json::encode(status, JsonFormat{})), status) << c.rest;
  }
}

}  // namespace direct_relay_hub_status_test
}  // namespace kestrova
