/*
 * Holds the status document to its stored form: a sparse status and one with every block filled
 * must encode to fixture files byte for byte and decode back to equal values. The sparse fixture
 * is also the base for damaged documents, each made by one small edit, which decoding must refuse.
 * The last test checks the text that names the enabled sync backends, which the full status takes
 * from the same function.
 */
#include <gtest/gtest.h>

#include "agent/common/AgentStatus.h"
#include "support/TemporaryFolder.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace agent_status_test {

const std::filesystem::path kFixtures = std::filesystem::path(KESTROVA_FIXTURES_DIR) / "agent";

// The text must be a valid ISO 8601 date, since the result is dereferenced at once.
Date at(std::string_view text) { return *dates::parseISO8601(text); }

// Sets four fields and leaves the rest at their defaults, so a changed default can show up as a
// difference from status-minimal.json.
AgentStatus minimalStatus() {
  AgentStatus status;
  status.processIdentifier = 4242;
  status.mode = "once";
  status.startedAt = at("2026-01-05T08:00:00Z");
  status.lastHeartbeatAt = at("2026-01-05T08:09:10Z");
  return status;
}

// Every block present and every optional field filled.
AgentStatus fullStatus() {
  // Starts from the minimal status, so the process identifier and both times are the same in the
  // two values.
  AgentStatus status = minimalStatus();
  status.mode = "run";
  status.selectedRoots = {"/home/ana/Documents", "/srv/photos"};
  // This block and those below are filled by position, so their values must follow the order of
  // the fields; two neighbours of one type could be swapped without a compile error.
  status.lastScan = FolderScanSummary{at("2026-01-05T08:09:00Z"), {"/home/ana/Documents"}, {"/srv/photos"}, 12, 3, 1, 40960};
  status.providerSnapshot =
      ProviderSnapshotStatus{"/home/ana/.local/share/Kestrova/Agent/ProviderSnapshot", at("2026-01-05T08:09:01Z"), 2, 16, 5, 1, 1};
  status.operationQueue = ProviderSnapshotSyncQueueStatus{
      "/home/ana/.local/share/Kestrova/Agent/sync-operations.jsonl", 7, 19, at("2026-01-05T08:09:02Z"), "e-1", 12, 2048};
  status.fileEvents = FileEventMonitorStatus{true, {"/home/ana/Documents"}, 31, true, at("2026-01-05T08:09:03Z"),
                                             "stream restarted", 2};
  status.lastProviderScan = AgentProviderScanStatus{"partial", at("2026-01-05T08:09:00Z"), 250, 2, 1, true};
  // One root without a reason and one with it, so both states of the optional field are encoded.
  status.rootAccess = std::vector<SelectedRootAccessStatus>{
      {"/home/ana/Documents", true, true, false, std::nullopt},
      {"/srv/photos", true, false, true, "bookmark_stale"},
  };
  status.lanAPI = AgentLanAPIStatus{true, "0.0.0.0", 8765, true, 8766, true, "ab12", "/home/ana/snap", true};
  status.relayBridge = DirectRelayOriginBridgeStatus{
      true, true, "https://relay.example/", "tun-1", "mac-1", "http://127.0.0.1:8765", 4, "req-9", "socket closed",
      "ping timeout", at("2026-01-05T08:05:00Z"), 3};
  status.cloudKitSnapshotUpload = AgentCloudKitSnapshotUploadStatus{
      true, "cloudkit-private-database", "iCloud.com.norrit.tovrel", "mac-agent-studio", true, 30, 2, 16, 5, 1,
      {"root-1", "item-1"}, "quota exceeded"};
  status.cloudKitDrain = AgentCloudKitDrainStatus{
      true, "cloudkit-private-database", "iCloud.com.norrit.tovrel", "mac-agent-studio", false, 45.5,
      ProviderSnapshotOperationDrainStatus{"/state/cloudkit-drain-checkpoint.json", 18, 1, at("2026-01-05T08:08:00Z")},
      3, {"provider-op-mac-18"}, "not signed"};
  status.syncBackend = AgentStatus::syncBackendDescription(true, true, true, true);
  status.cloudKitNetworkEnabled = true;
  // 2147483648 is one more than a signed 32-bit integer can hold, so a field that narrow would
  // fail the round trip.
  status.disk = AgentDiskSpaceStatus{"/home/ana/.local/share/Kestrova/Agent", 123456789, 2147483648, false,
                                     at("2026-01-05T08:09:10Z")};
  status.power = AgentPowerStatus{
      "waking",
      at("2026-01-05T07:00:00Z"),
      at("2026-01-05T08:00:00Z"),
      550.5,
      2,
      AgentWakeRecoveryStatus{"wake", at("2026-01-05T08:00:05Z"), true, false, false, true, "https: probe failed", 4, false},
      AgentIdleSleepStatus{true, true, "ac", at("2026-01-05T07:59:00Z"), "inhibitor refused once"},
  };
  return status;
}

// Decoding is checked against the value as well as by encoding again, so a field lost on reading
// is caught too.
TEST(AgentStatus, EncodesToTheGoldenDocuments) {
  const std::pair<const char*, AgentStatus> cases[] = {
      {"status-minimal.json", minimalStatus()},
      {"status-full.json", fullStatus()},
  };
  for (const auto& [file, status] : cases) {
    SCOPED_TRACE(file);
    const std::string golden = testing::readFile(kFixtures / file);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(status.encoded(), golden);
    const AgentStatus decoded = AgentStatus::decode(golden);
    EXPECT_EQ(decoded, status);
    EXPECT_EQ(decoded.encoded(), golden);
  }
}

TEST(AgentStatus, RefusesDocumentsItDidNotProduce) {
  const std::string golden = testing::readFile(kFixtures / "status-minimal.json");
  // Changes the first match. If the searched text is not in the fixture, find returns npos and
  // replace throws std::out_of_range, so a changed fixture fails the test instead of leaving a
  // document undamaged.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = golden;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string broken[] = {
      replaced("\"2026-01-05T08:00:00Z\"", "\"2026-01-05T08:00:00.5Z\""),  // fractional seconds
      replaced("\"schemaVersion\" : 1,", ""),                              // a required key missing
      replaced("\"cloudKitNetworkEnabled\" : false", "\"cloudKitNetworkEnabled\" : \"no\""),
      replaced("\"fileCount\" : 0", "\"fileCount\" : 0.5"),
  };
  for (const auto& text : broken) EXPECT_THROW(AgentStatus::decode(text), JsonError) << text;
  // Unknown keys are ignored.
  EXPECT_EQ(AgentStatus::decode(replaced("\"label\"", "\"future\" : [1, 2],\n  \"label\"")), minimalStatus());
}

TEST(AgentStatus, NamesTheEnabledSyncBackends) {
  struct Case {
    bool lan, relay, upload, drain;
    const char* expected;
  };
  // The local journal leads each name, and each flag that is on adds its part after a plus sign,
  // in the order lan, relay, upload, drain.
  const Case cases[] = {
      {false, false, false, false, "local-journal-only"},
      {true, false, false, true, "local-journal+direct-lan-api+cloudkit-operation-drain"},
      {false, true, true, false, "local-journal+direct-relay-bridge+cloudkit-snapshot-upload"},
      {true, true, true, true,
       "local-journal+direct-lan-api+direct-relay-bridge+cloudkit-snapshot-upload+cloudkit-operation-drain"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentStatus::syncBackendDescription(c.lan, c.relay, c.upload, c.drain), c.expected);
}

}  // namespace agent_status_test
}  // namespace kestrova
