#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "PostgreSQLServer.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

extern PostgreSQLServer* server;

namespace {

// The drain block of the agent's status, once its checkpoint has caught up with the journal.
std::optional<nlohmann::json> drainedUpTo(const std::filesystem::path& state, std::int64_t sequence) {
  try {
    const auto drain = nlohmann::json::parse(readFile(state / "status.json")).at("cloudKitDrain");
    const auto& checkpoint = drain.at("checkpoint");
    if (checkpoint.at("lastDrainedSequence").get<std::int64_t>() >= sequence &&
        checkpoint.at("pendingOperationCount").get<std::int64_t>() == 0) {
      return drain;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

TEST(CloudDrainEndToEnd, DISABLED_TheRunningAgentDrainsServedFolderChangesToThePostgreSQLServerInOrder) {
  TemporaryFolder home;
  home.write("Served/alpha.txt", "alpha");
  home.write("Served/empty.txt", "");
  const std::string uri = server->newDatabase();
  const auto storeFile = home.write("record-store", uri + "\n");
  const auto state = home / "state";
  AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root",
                      (home / "Served").string(), "--enable-cloudkit-drain", "--cloudkit-origin-device-id", "mac-1",
                      "--cloudkit-record-store-file", storeFile.string(), "--cloudkit-drain-timeout", "60",
                      "--heartbeat-interval", "1"},
                     home / "agent.log");
  ASSERT_TRUE(agent.started());
  const ProviderSnapshotOperationQueue journal(state / "sync-operations.jsonl");
  ASSERT_TRUE(eventually([&] { return drainedUpTo(state, 0).has_value(); }, std::chrono::seconds(60)))
      << readFile(home / "agent.log");

  home.write("Served/new.txt", "new");
  std::filesystem::rename(home / "Served/alpha.txt", home / "Served/beta.txt");
  std::filesystem::remove(home / "Served/empty.txt");
  const auto changesJournalled = [&] {
    try {
      const auto operations = journal.readAll();
      const auto has = [&](OperationType type) {
        return std::any_of(operations.begin(), operations.end(), [&](const auto& operation) { return operation.type == type; });
      };
      return has(OperationType::rename) && has(OperationType::delete_) && operations.size() >= 5 &&
             drainedUpTo(state, operations.back().sequence).has_value();
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(eventually(changesJournalled, std::chrono::seconds(60))) << readFile(home / "agent.log");
  const auto drain = drainedUpTo(state, journal.lastSequence());
  ASSERT_TRUE(drain);
  EXPECT_FALSE(drain->contains("lastError")) << drain->dump();

  PostgreSQLRecordStore store(uri);
  CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, "/nonexistent"));
  const CloudKitRecordMapper mapper;
  std::vector<ProviderSnapshotSyncOperation> stored;
  for (const auto& payload : database.fetch(std::vector{CloudKitSchema::RecordType::operation})) {
    const OperationRecord record = mapper.operation(payload);
    EXPECT_EQ(record.originDeviceID, DeviceID("mac-1"));
    EXPECT_EQ(payload.recordName, "Operation:provider-op-mac-1-" + std::to_string(record.originSequence));
    stored.push_back(Json::decode<ProviderSnapshotSyncOperation>(textOf(record.payload), JsonFormat{}));
  }
  std::sort(stored.begin(), stored.end(), [](const auto& left, const auto& right) { return left.sequence < right.sequence; });
  EXPECT_EQ(stored, journal.readAll());
}

}  // namespace
}  // namespace kestrova::testing
