/*
 * Uploads an exported snapshot into a record store as encrypted blobs, items, a root and a key
 * envelope, and checks what arrives there. The fixture writes the cached files and a matching
 * snapshot, and hands the uploader store handles that count calls and can hang. Setup and checks
 * go directly to the store, so they do not disturb those counts. The tests cover refusals made
 * before the store is touched, a full upload decrypted again as a reader would, the choice of the
 * receiving device, and failures that must leave no records behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/runtime/AgentCloudKitSnapshotUploader.h"
#include "agent/runtime/AgentConfiguration.h"
#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudKitSchema.h"
#include "core/transport/RootContentKeyEnvelopeCrypto.h"
#include "platform/cloud/FaultInjectingRecordDatabase.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_cloud_kit_snapshot_uploader_test {

using testing::TemporaryFolder;
using RecordType = CloudKitSchema::RecordType;

// The key has the required 32 bytes, and its known value lets a test compare it with the key
// unwrapped from the envelope.
const Bytes kRootKey(32, 0x6b);

// Gives the hash that a snapshot entry carries for its cached file, as hex text.
std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

Date at(std::int64_t seconds) { return dates::fromWholeSeconds(1'800'000'000 + seconds); }

// An agent's state folder with an exported snapshot (one root, a folder and two cached files), the
// record store, and an uploader over both whose store handles count their calls.
struct UploadFixture {
  // The folder comes first because the initialisers of snapshotDirectory, store and adapter below
  // take their paths from it.
  TemporaryFolder folder;
  std::filesystem::path snapshotDirectory = folder.folder("state/ProviderSnapshot");
  ProviderSnapshot snapshot;
  SQLiteRecordStore store{folder / "records.sqlite"};
  FaultInjectingRecordDatabase faults{store};
  AgentConfiguration configuration{AgentConfiguration::parse({}, {"/support", DeviceID("mac-1")})};
  // Waits on the fake clock end at their deadline at once, so only a hanging store uses it.
  FakeClock fakeClock{FakeClock::Waits::advanceTheClock};
  const Clock* clock = &SystemClock::shared();
  // Serves the fixture's own database() handle only; the uploader is not given it.
  CloudKitRuntimeAdapter adapter{CloudKitZoneID{std::string(CloudKitSchema::zoneName)}, folder / "state/CloudKitAssets"};

  UploadFixture() {
    snapshot.generatedAt = at(0);
    snapshot.roots = {{RootID("root-1"), ItemID("top"), "Documents"}};
    // Writes a cached file and returns the entry that describes it, so size, hash and path agree
    // with the bytes on disk. For "a" that is 10 bytes at contents/a.bin; the entry's path is
    // relative to snapshotDirectory, while the write is relative to the temporary folder.
    const auto file = [&](const std::string& id, const std::string& content) {
      folder.write("state/ProviderSnapshot/contents/" + id + ".bin", content);
      return ProviderItemSnapshot{ItemID(id), ItemID("top"), RootID("root-1"), id + ".txt", ItemKind::file,
                                  static_cast<std::int64_t>(content.size()), at(1), sha256Hex(content),
                                  "contents/" + id + ".bin", SyncGeneration(2), std::nullopt, SyncState::materialized};
    };
    // The folder entry has neither a hash nor a cached path and so yields no blob: three items
    // give two blobs.
    snapshot.items = {
        ProviderItemSnapshot{ItemID("top"), std::nullopt, RootID("root-1"), "Documents", ItemKind::folder, 0, at(1),
                             std::nullopt, std::nullopt, SyncGeneration(1), std::nullopt, SyncState::materialized},
        file("a", "first file"),
        file("b", ""),
    };
    configuration.stateDirectory = folder / "state";
    configuration.cloudKitSnapshotUploadEnabled = true;
    configuration.cloudKitOriginDeviceID = DeviceID("mac-1");
    configuration.cloudKitSnapshotUploadTimeout = 1;
    // The key is stored as 64 hex digits and a newline, so a successful upload also shows that
    // this text form is decoded and the line end tolerated.
    configuration.cloudKitRootContentKeyFile = folder.write("root.key", Hex::encode(ByteView(kRootKey)) + "\n");
  }

  // Passing false hands over a null snapshot, which stands for a tick that exported nothing.
  AgentCloudKitSnapshotUploadStatus upload(bool exported = true) {
    const AgentCloudKitSnapshotUploader uploader(configuration, *clock, [this] {
      // The new handle wraps faults through the base class instead of copying it, so its calls
      // reach the counters and the hang set on the fixture.
      return std::make_unique<FaultInjectingRecordDatabase>(static_cast<CloudRecordDatabase&>(faults));
    });
    return uploader.run(exported ? &snapshot : nullptr, snapshotDirectory);
  }

  // Built on store directly, so saving a Device or reading results does not show up in the call
  // counts.
  CloudKitProductionDatabase database() { return CloudKitProductionDatabase(store, adapter); }

  // A phone's Device record in the zone; returns its private key.
  P256PrivateKey addDevice(const std::string& id, PlatformKind platform, Date lastSeenAt,
                           const std::string& trust = "self") {
    auto key = P256PrivateKey::generate();
    // The record carries only the public key, which is enough to wrap the root key for this
    // device. The caller needs the returned private key only to open the envelope.
    database().save({CloudKitRecordMapper().payload(
        DeviceRecord(DeviceID(id), platform, key.publicKey().rawRepresentation(), lastSeenAt, trust))});
    return key;
  }

  std::vector<CloudRecordPayload> stored(RecordType type) { return database().fetch(std::vector{type}); }
};

TEST(AgentCloudKitSnapshotUploader, RefusalsComeFirstAndLeaveTheCountsAtZero) {
  struct Case {
    const char* name;
    std::function<void(UploadFixture&)> setUp;
    bool exported;
    std::optional<std::string> lastError;
  };
  const Case cases[] = {
      {"off", [](UploadFixture& f) { f.configuration.cloudKitSnapshotUploadEnabled = false; }, true, std::nullopt},
      {"no export", [](UploadFixture&) {}, false,
       "CloudKit snapshot upload requested but no fresh ProviderSnapshot was exported in this tick"},
      {"a store file that is not there",
       [](UploadFixture& f) {
         f.configuration.cloudKitRecordStore = "sqlite:gone.sqlite";
         // The key file is removed as well, so two things are wrong at once. The store's message
         // is the expected one, which fixes the order: the store is checked before the key.
         f.configuration.cloudKitRootContentKeyFile.reset();
       },
       true,
       "CloudKit snapshot upload requested but this agent is not signed with "
       "com.apple.developer.icloud-container-identifiers for iCloud.com.norrit.tovrel"},
      {"no key file", [](UploadFixture& f) { f.configuration.cloudKitRootContentKeyFile.reset(); }, true,
       "CloudKit snapshot upload requested but --cloudkit-root-content-key-file is missing"},
  };
  for (const auto& c : cases) {
    UploadFixture fixture;
    c.setUp(fixture);
    const auto status = fixture.upload(c.exported);
    EXPECT_EQ(status.lastError, c.lastError) << c.name;
    // The backend follows the switch alone: a refused upload still names the CloudKit database,
    // and only a disabled one says "disabled".
    EXPECT_EQ(status.backend, fixture.configuration.cloudKitSnapshotUploadEnabled ? "cloudkit-private-database"
                                                                                  : "disabled")
        << c.name;
    EXPECT_EQ(status.hasCloudKitContainerEntitlement, !fixture.configuration.cloudKitRecordStore) << c.name;
    EXPECT_EQ(status.originDeviceID, "mac-1");
    EXPECT_EQ(status.uploadTimeoutSeconds, 1);
    // The roots and items of the snapshot are not counted either when the upload is refused,
    // unlike in the failures tested further down.
    EXPECT_EQ(status.rootCount + status.itemCount + status.blobCount + status.keyEnvelopeCount, 0) << c.name;
    EXPECT_EQ(fixture.faults.calls().total(), 0) << c.name;
  }
}

TEST(AgentCloudKitSnapshotUploader, UploadsForTheNewestTrustedPhoneAndTheRecordsReadBack) {
  UploadFixture fixture;
  // Only phone-old and phone-new qualify, and phone-new was seen later, at 20 against 10. The
  // other two were seen later still, but mac-other is no phone or tablet and tablet-untrusted has
  // the trust "pending".
  fixture.addDevice("phone-old", PlatformKind::iPhone, at(10));
  const auto newest = fixture.addDevice("phone-new", PlatformKind::iPhone, at(20));
  fixture.addDevice("mac-other", PlatformKind::mac, at(30));
  fixture.addDevice("tablet-untrusted", PlatformKind::iPad, at(40), "pending");

  const auto status = fixture.upload();
  ASSERT_FALSE(status.lastError) << *status.lastError;
  EXPECT_EQ(status.rootCount, 1);
  EXPECT_EQ(status.itemCount, 3);
  EXPECT_EQ(status.blobCount, 2);
  EXPECT_EQ(status.keyEnvelopeCount, 1);
  // The names come sorted, not in the order of the snapshot, where "top" stands first. Two blobs,
  // three items, one envelope and one root make seven.
  EXPECT_EQ(status.savedRecordNames,
            (std::vector<std::string>{"Blob:blob-a:0", "Blob:blob-b:0", "Item:a", "Item:b", "Item:top",
                                      "KeyEnvelope:key-envelope-root-1-v1", "Root:root-1"}));
  // The braces make a list with the single element 7: one modify call carried all seven records,
  // so they were not split over several calls.
  EXPECT_EQ(fixture.faults.calls().modifiedRecordCounts, std::vector<size_t>{7});

  // What another reader of the store finds: the envelope opens with the newest phone's key, and
  // the key it holds opens every blob to the cached bytes.
  const CloudKitRecordMapper mapper;
  const auto envelope = mapper.keyEnvelope(fixture.stored(RecordType::keyEnvelope).at(0));
  EXPECT_EQ(envelope.deviceID, DeviceID("phone-new"));
  // The IDs passed along with the private key come from the fetched record, because a reader of
  // the store has no other source for them.
  const RootContentKey key(RootContentKeyEnvelopeCrypto::open(ByteView(envelope.wrappedKey), newest,
                                                              envelope.keyEnvelopeID, envelope.rootID,
                                                              envelope.deviceID));
  EXPECT_EQ(key.rawValue(), kRootKey);
  // The materializer asks this callback for the root key of an envelope. It gets the key unwrapped
  // above and not kRootKey, so the decryption depends on what was really stored.
  const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(), [&](const KeyEnvelopeRecord&) { return key; });
  // The items are collected first because a blob is materialized together with the item it belongs
  // to, found by itemID.
  std::vector<ItemRecord> items;
  for (const auto& payload : fixture.stored(RecordType::item)) items.push_back(mapper.item(payload));
  for (const auto& payload : fixture.stored(RecordType::blob)) {
    const auto blob = mapper.blob(payload);
    const auto& item = *std::find_if(items.begin(), items.end(), [&](const ItemRecord& i) { return i.itemID == blob.itemID; });
    // The cached file's name is derived from the item, so the blob of item "a" must decrypt to the
    // bytes of contents/a.bin.
    EXPECT_EQ(textOf(materializer.materialize({blob, item, envelope})),
              testing::readFile(fixture.snapshotDirectory / ("contents/" + item.itemID.rawValue() + ".bin")));
  }
}

TEST(AgentCloudKitSnapshotUploader, ChoosesTheRecipientByItsRules) {
  // Equal lastSeenAt: the one the store returned first (record-name order).
  UploadFixture tie;
  // phone-b is saved first but phone-a is expected, so the order of saving does not decide. The
  // winner is a tablet, which shows that an iPad qualifies as well.
  tie.addDevice("phone-b", PlatformKind::iPhone, at(5));
  tie.addDevice("phone-a", PlatformKind::iPad, at(5));
  ASSERT_FALSE(tie.upload().lastError);
  EXPECT_EQ(CloudKitRecordMapper().keyEnvelope(tie.stored(RecordType::keyEnvelope).at(0)).deviceID, DeviceID("phone-a"));

  // A configured recipient narrows the choice, even to nothing.
  UploadFixture named;
  // By date alone phone-a would win, 50 against 5, so only the configured ID can make phone-b the
  // recipient.
  named.addDevice("phone-a", PlatformKind::iPhone, at(50));
  named.addDevice("phone-b", PlatformKind::iPhone, at(5));
  named.configuration.cloudKitRecipientDeviceID = DeviceID("phone-b");
  ASSERT_FALSE(named.upload().lastError);
  EXPECT_EQ(CloudKitRecordMapper().keyEnvelope(named.stored(RecordType::keyEnvelope).at(0)).deviceID,
            DeviceID("phone-b"));
  // No record exists for phone-c. The upload then fails and does not fall back to one of the two
  // phones that are present.
  named.configuration.cloudKitRecipientDeviceID = DeviceID("phone-c");
  EXPECT_EQ(named.upload().lastError,
            "CloudKit snapshot upload requested but no trusted phone or tablet Device record was available to wrap the "
            "root content key");

  // A ready-made wrapped key: no Device is fetched, every envelope carries the file's bytes.
  UploadFixture wrapped;
  // No Device was added to this fixture, so the upload can succeed only if the ready-made key
  // removes the need for one.
  wrapped.configuration.cloudKitWrappedRootKeyFile = wrapped.folder.write("wrapped.key", "ready-made");
  const auto status = wrapped.upload();
  ASSERT_FALSE(status.lastError) << *status.lastError;
  EXPECT_EQ(wrapped.faults.calls().queryRecords, 0);
  const auto envelope = CloudKitRecordMapper().keyEnvelope(wrapped.stored(RecordType::keyEnvelope).at(0));
  // The file's bytes go into the envelope unchanged, and the envelope names the agent's own ID
  // because no recipient was chosen.
  EXPECT_EQ(textOf(envelope.wrappedKey), "ready-made");
  EXPECT_EQ(envelope.deviceID, DeviceID("mac-1"));

  // A Device record file is read even then, and used as the recipient without one.
  UploadFixture fromFile;
  // This phone is not saved in the zone, so its record can come only from the file, as the zero
  // query count below confirms.
  const auto phone = P256PrivateKey::generate();
  fromFile.configuration.cloudKitRecipientDeviceRecordFile = fromFile.folder.write(
      "device.json", Json::encode(DeviceRecord(DeviceID("phone-f"), PlatformKind::iPhone,
                                               phone.publicKey().rawRepresentation(), at(1), "self"),
                                  JsonFormat{}));
  ASSERT_FALSE(fromFile.upload().lastError);
  EXPECT_EQ(fromFile.faults.calls().queryRecords, 0);
  EXPECT_EQ(CloudKitRecordMapper().keyEnvelope(fromFile.stored(RecordType::keyEnvelope).at(0)).deviceID,
            DeviceID("phone-f"));
}

TEST(AgentCloudKitSnapshotUploader, FailuresCarryTheSnapshotCountsAndLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::function<void(UploadFixture&)> setUp;
    std::string lastError;
  };
  const Case cases[] = {
      {"a key file of 31 bytes",
       [](UploadFixture& f) { f.configuration.cloudKitRootContentKeyFile = f.folder.write("k", std::string(31, 'k')); },
       "Invalid root content key length: 31 bytes, expected 32"},
      {"a key file of 63 hex digits",
       [](UploadFixture& f) {
         // Drops the first of the 64 hex digits. The remaining 63 characters are not decoded but
         // counted as they are, hence 63 in the message and not 31.
         f.configuration.cloudKitRootContentKeyFile = f.folder.write("k", Hex::encode(ByteView(kRootKey)).substr(1));
       },
       "Invalid root content key length: 63 bytes, expected 32"},
      {"a damaged Device record file",
       [](UploadFixture& f) { f.configuration.cloudKitRecipientDeviceRecordFile = f.folder.write("d.json", "{\"deviceID\":"); },
       "The given data was not valid JSON."},
      {"no trusted phone",
       [](UploadFixture& f) { f.addDevice("mac-2", PlatformKind::mac, at(1)); },
       "CloudKit snapshot upload requested but no trusted phone or tablet Device record was available to wrap the root "
       "content key"},
      {"a malformed Device record in the zone",
       [](UploadFixture& f) {
         // A valid phone is present too, so skipping the bad record would let the upload succeed.
         // It has to fail instead.
         f.addDevice("phone-1", PlatformKind::iPhone, at(1));
         auto payload = CloudKitRecordMapper().payload(
             DeviceRecord(DeviceID("phone-2"), PlatformKind::iPhone, Bytes(64, 1), at(2), "self"));
         // Replaces the text of the platform field with an integer, so the record has a field of
         // the wrong type.
         payload.fields.insert_or_assign("platform", CloudRecordFieldValue::int64(3));
         f.database().save({payload});
       },
       ""},
      {"an empty wrapped-key file",
       [](UploadFixture& f) { f.configuration.cloudKitWrappedRootKeyFile = f.folder.write("w", ""); },
       "Root key material needs a wrapped key"},
      {"a missing cached file",
       [](UploadFixture& f) {
         // The ready-made key spares this case a recipient, so the upload gets as far as the
         // cached files.
         f.configuration.cloudKitWrappedRootKeyFile = f.folder.write("w", "wrapped");
         // The fixture's constructor has already written this file, and the snapshot still lists
         // it.
         std::filesystem::remove(f.snapshotDirectory / "contents/b.bin");
       },
       ""},
      {"a hanging store",
       [](UploadFixture& f) {
         f.configuration.cloudKitWrappedRootKeyFile = f.folder.write("w", "wrapped");
         f.faults.hangUntilStopped();
         // Without the fake clock this case would wait out the configured second in real time.
         f.clock = &f.fakeClock;
       },
       "CloudKit snapshot upload timed out after 1 seconds"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps its configuration, devices and call counts from leaking
    // into the next.
    UploadFixture fixture;
    c.setUp(fixture);
    const auto status = fixture.upload();
    // This has to be an ASSERT, because the comparison below dereferences lastError.
    ASSERT_TRUE(status.lastError) << c.name;
    if (!c.lastError.empty()) {
      EXPECT_EQ(*status.lastError, c.lastError) << c.name;
    }
    // From here on the status describes the snapshot, one root and three items, even though the
    // upload failed. Blobs and envelopes stay at 0 because none were stored.
    EXPECT_EQ(status.rootCount, 1) << c.name;
    EXPECT_EQ(status.itemCount, 3) << c.name;
    EXPECT_EQ(status.blobCount + status.keyEnvelopeCount, 0) << c.name;
    EXPECT_TRUE(status.savedRecordNames.empty()) << c.name;
    // No write was even attempted, so the store is unchanged without anything having to be undone.
    // This also means that the hang is met before the write.
    EXPECT_EQ(fixture.faults.calls().modifyRecords, 0) << c.name;
    EXPECT_TRUE(fixture.stored(RecordType::root).empty()) << c.name;
  }
}

}  // namespace agent_cloud_kit_snapshot_uploader_test
}  // namespace kestrova
