/*
 * Runs the real agent executable on a served folder with a fresh PostgreSQL database as its record
 * store, then plays the phone that downloads the result. The test moves in stages, each waiting
 * for the one before: the first scan is drained, files are changed, the changes reach the journal
 * and the store, and a new snapshot is uploaded. The agent's progress is read from its state
 * folder and from the database, by polling with a limit of 60 seconds per wait. Finally the
 * downloaded files are compared byte for byte with the served ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "PostgreSQLServer.h"
#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitProviderSnapshotDownloader.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "core/transport/RootContentKeyEnvelopeCrypto.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// Defined outside this file; it must point to a running server before a test asks for a database.
extern PostgreSQLServer* server;

namespace postgre_sql_drain_end_to_end_test {

// The drain block of the agent's status, once its checkpoint has caught up with the journal.
std::optional<nlohmann::json> drainedUpTo(const std::filesystem::path& state, std::int64_t sequence) {
  // A status file that is absent, incomplete or still without a drain block makes the parsing
  // throw. That counts as "not yet", so a caller can keep polling.
  try {
    const auto drain = nlohmann::json::parse(readFile(state / "status.json")).at("cloudKitDrain");
    const auto& checkpoint = drain.at("checkpoint");
    // Both conditions are needed: the checkpoint has reached the wanted sequence, and no operation
    // is still waiting behind it.
    if (checkpoint.at("lastDrainedSequence").get<std::int64_t>() >= sequence &&
        checkpoint.at("pendingOperationCount").get<std::int64_t>() == 0) {
      return drain;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The agent's file monitor watches the served folder: status.json names it once a tick has set the
// monitor up.
bool watching(const std::filesystem::path& state, const std::filesystem::path& folder) {
  try {
    const auto roots = nlohmann::json::parse(readFile(state / "status.json")).at("fileEvents").at("watchedRoots");
    return std::find(roots.begin(), roots.end(), folder.string()) != roots.end();
  } catch (const std::exception&) {
    return false;
  }
}

// The order of the waits matters throughout: each change or check relies on a state the agent has
// already reported or stored.
TEST(CloudDrainEndToEnd, TheRunningAgentDrainsServedFolderChangesAndAPhoneHydratesTheServedFiles) {
  TemporaryFolder home;
  home.write("Served/alpha.txt", "alpha");
  home.write("Served/empty.txt", "");
  const std::string uri = server->newDatabase();
  const auto storeFile = home.write("record-store", uri + "\n");
  // The agent gets this key as hex in a file. The phone's side below never uses it directly and
  // has to recover it from an uploaded key envelope.
  const Bytes rootKey(32, 0x3c);
  const auto keyFile = home.write("root.key", Hex::encode(ByteView(rootKey)) + "\n");
  // The device record carries only the public half; the private half stays in this process, where
  // it opens the envelope later.
  const P256PrivateKey phone = P256PrivateKey::generate();
  const auto deviceFile = home.write(
      "phone.json", Json::encode(DeviceRecord(DeviceID("phone-1"), PlatformKind::iPhone,
                                              phone.publicKey().rawRepresentation(),
                                              dates::fromWholeSeconds(1'800'000'000), "self"),
                                 JsonFormat{}));
  const auto state = home / "state";
  AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root",
                      (home / "Served").string(), "--enable-cloudkit-drain", "--enable-cloudkit-snapshot-upload",
                      "--cloudkit-origin-device-id", "mac-1", "--cloudkit-root-content-key-file", keyFile.string(),
                      "--cloudkit-recipient-device-record-file", deviceFile.string(), "--cloudkit-record-store-file",
                      storeFile.string(), "--cloudkit-drain-timeout", "60", "--cloudkit-snapshot-upload-timeout", "60",
                      "--heartbeat-interval", "1"},
                     home / "agent.log");
  ASSERT_TRUE(agent.started());
  // The agent process writes this journal; the test only reads it, to learn which operations to
  // expect.
  const ProviderSnapshotOperationQueue journal(state / "sync-operations.jsonl");
  // Changes made before the first scan would be listed as they end up, never as renames or deletes:
  // wait for the first scan's three creations to be drained and for the monitor to watch.
  ASSERT_TRUE(eventually([&] { return drainedUpTo(state, 3).has_value() && watching(state, home / "Served"); },
                         std::chrono::seconds(60)))
      << readFile(home / "agent.log");

  // One creation, one rename and one deletion, so that each kind of change passes through the
  // journal and the store.
  home.write("Served/new.txt", "new");
  std::filesystem::rename(home / "Served/alpha.txt", home / "Served/beta.txt");
  std::filesystem::remove(home / "Served/empty.txt");
  const auto changesJournalled = [&] {
    try {
      // The journal is read while the agent may be appending to it, so a failed read means another
      // try, not a failed test.
      const auto operations = journal.readAll();
      const auto has = [&](OperationType type) {
        return std::any_of(operations.begin(), operations.end(), [&](const auto& operation) { return operation.type == type; });
      };
      // Six is the three creations of the first scan plus the three changes above. The drain must
      // also have reached the last sequence of this same reading: if it ends at 6, a checkpoint at
      // 5 is not enough.
      return has(OperationType::rename) && has(OperationType::delete_) && operations.size() >= 6 &&
             drainedUpTo(state, operations.back().sequence).has_value();
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(eventually(changesJournalled, std::chrono::seconds(60))) << readFile(home / "agent.log");
  const auto drain = drainedUpTo(state, journal.lastSequence());
  // Guards the dereferences below, since the status is read afresh here and may yield nothing.
  ASSERT_TRUE(drain);
  EXPECT_FALSE(drain->contains("lastError")) << drain->dump();

  // A second connection from this process, so the checks see what the server holds and not what
  // the agent reports.
  PostgreSQLRecordStore store(uri);
  CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, home / "assets"));
  const CloudKitRecordMapper mapper;
  std::vector<ProviderSnapshotSyncOperation> stored;
  for (const auto& payload : database.fetch(std::vector{CloudKitSchema::RecordType::operation})) {
    const OperationRecord record = mapper.operation(payload);
    EXPECT_EQ(record.originDeviceID, DeviceID("mac-1"));
    // The record name is built from device and sequence: sequence 4 from this agent is
    // "Operation:provider-op-mac-1-4".
    EXPECT_EQ(payload.recordName, "Operation:provider-op-mac-1-" + std::to_string(record.originSequence));
    stored.push_back(Json::decode<ProviderSnapshotSyncOperation>(textOf(record.payload), JsonFormat{}));
  }
  // The journal is in sequence order, while the fetch is not relied on for any order.
  std::sort(stored.begin(), stored.end(), [](const auto& left, const auto& right) { return left.sequence < right.sequence; });
  // Comparing the whole lists catches an operation that is missing, stored twice or altered on its
  // way.
  EXPECT_EQ(stored, journal.readAll());

  // This process, as the phone, downloads what the agent uploaded after the changes: an upload that
  // saved the new file's item and no longer holds the deleted one's.
  const auto operations = journal.readAll();
  // Gives the item record name of the first journalled operation with this type and name, or an
  // empty string when there is none, which the assertions below reject.
  const auto journalled = [&](OperationType type, const std::string& name) {
    const auto found = std::find_if(operations.begin(), operations.end(), [&](const auto& operation) {
      return operation.type == type && operation.name == name;
    });
    return found == operations.end() ? std::string() : "Item:" + found->itemID.rawValue();
  };
  const std::string newItemRecord = journalled(OperationType::create, "new.txt");
  const std::string deletedItemRecord = journalled(OperationType::delete_, "empty.txt");
  ASSERT_FALSE(newItemRecord.empty());
  ASSERT_FALSE(deletedItemRecord.empty());
  // Read from the store itself: status.json tells an upload only until the next heartbeat's tick,
  // a second later, which a loaded machine lets pass before this test looks.
  const auto uploadedAfterChanges = [&] {
    try {
      std::vector<std::string> names;
      for (const auto& payload : database.fetch(std::vector{CloudKitSchema::RecordType::item})) {
        names.push_back(payload.recordName);
      }
      // Requiring both conditions rules out an earlier upload, which would lack the new file or
      // still hold the deleted one.
      return std::find(names.begin(), names.end(), newItemRecord) != names.end() &&
             std::find(names.begin(), names.end(), deletedItemRecord) == names.end();
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(eventually(uploadedAfterChanges, std::chrono::seconds(60))) << readFile(state / "status.json");
  // The content key comes out of the uploaded envelope with the phone's private key, so the
  // download works only if the agent wrapped the key for this device.
  const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(), [&](const KeyEnvelopeRecord& envelope) {
    return RootContentKey(RootContentKeyEnvelopeCrypto::open(ByteView(envelope.wrappedKey), phone,
                                                             envelope.keyEnvelopeID, envelope.rootID, envelope.deviceID));
  });
  using Type = CloudKitSchema::RecordType;
  // Operation records are left out: the phone builds its files from the snapshot's root, items,
  // blobs and key envelope.
  const CloudKitProviderSnapshotDownloader downloader(
      database, {Type::root, Type::item, Type::blob, Type::keyEnvelope},
      [&](const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file) {
        materializer.materializeToFile(context, file);
      });
  // Lies outside the served folder, so the agent does not pick up the downloaded files as new
  // changes.
  const auto phoneFolder = home / "phone" / "ProviderSnapshot";
  const auto downloaded = downloader.syncDown(phoneFolder, dates::fromWholeSeconds(1'800'000'000));
  // The phone lists exactly the served files: the one deleted after an earlier upload is gone.
  std::vector<std::string> phoneFiles;
  for (const auto& item : downloaded.hydratedSnapshot.items) {
    if (item.kind != ItemKind::file) continue;
    phoneFiles.push_back(item.name);
    ASSERT_EQ(item.syncState, SyncState::materialized) << item.name;
    // Must hold before the path is dereferenced in the command below.
    ASSERT_TRUE(item.cachedContentPath) << item.name;
    // cmp exits with 0 only when both files have the same bytes; the quotes keep a path with
    // spaces in one piece.
    const auto command = "cmp -s '" + (home / "Served" / item.name).string() + "' '" +
                         (phoneFolder / *item.cachedContentPath).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << item.name;
  }
  std::sort(phoneFiles.begin(), phoneFiles.end());
  // The sorted list no longer depends on the snapshot's order. It holds alpha.txt under its new
  // name and lacks empty.txt.
  EXPECT_EQ(phoneFiles, (std::vector<std::string>{"beta.txt", "new.txt"}));
}

}  // namespace postgre_sql_drain_end_to_end_test
}  // namespace kestrova::testing
