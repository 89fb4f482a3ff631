/*
 * Writes a small file tree and the key files to a temporary folder, runs the agent on them and
 * polls its status file until the upload shows a result. It then fetches the records and compares
 * their counts, names and decrypted contents with the status and the original files. The store
 * comes in as a line of text for the agent and a function that opens it here, so one check fits
 * different stores.
 */
#pragma once

// The spawned agent uploading its snapshot to a record store, and this process reading the store
// back as a phone would: every blob opened with the key the envelope wraps for the phone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "core/transport/RootContentKeyEnvelopeCrypto.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// One object holds the folder, expected contents and keys of one run. An ASSERT that fails leaves
// uploadAndReadBack at once, so the steps after it can rely on what it checked.
class CloudUploadEndToEnd {
 public:
  // The served tree: names are unique so a read-back item finds its file by name.
  CloudUploadEndToEnd() {
    // The sizes cover a short file, an empty one and one of 307200 bytes in a subfolder.
    files_ = {{"alpha.txt", "alpha"}, {"empty.txt", ""}, {"nested/large.bin", std::string(300 * 1024, '\0')}};
    for (size_t index = 0; index < files_["nested/large.bin"].size(); ++index) {
      // Gives 0, 76, 152, 228, 51 and so on. As 7919 and 253 share no factor, the pattern repeats
      // only every 253 bytes, so pieces of a power-of-two size put back in the wrong order do not
      // match.
      files_["nested/large.bin"][index] = static_cast<char>((index * 7919) % 253);
    }
    for (const auto& [path, content] : files_) home_.write("Served/" + path, content);
  }

  // Runs the agent with the upload on against `storeLine` (the record store file's one line) until
  // its status shows the upload, then checks what `openStore` reads back in this process.
  void uploadAndReadBack(const std::string& storeLine,
                         const std::function<std::unique_ptr<CloudRecordDatabase>()>& openStore) {
    const auto keyFile = home_.write("root.key", Hex::encode(ByteView(rootKey_)) + "\n");
    // The agent is given only the phone's public key; the private half stays in phone_ for the
    // read-back.
    const auto deviceFile = home_.write(
        "phone.json", Json::encode(DeviceRecord(DeviceID("phone-1"), PlatformKind::iPhone,
                                                phone_.publicKey().rawRepresentation(),
                                                dates::fromWholeSeconds(1'800'000'000), "self"),
                                   JsonFormat{}));
    const auto storeFile = home_.write("record-store", storeLine + "\n");
    openStore();  // a configured store file must exist before the agent names it
    const auto state = home_ / "state";
    AgentProcess agent({KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root",
                        (home_ / "Served").string(), "--enable-cloudkit-snapshot-upload",
                        "--cloudkit-origin-device-id", "mac-1", "--cloudkit-root-content-key-file", keyFile.string(),
                        "--cloudkit-recipient-device-record-file", deviceFile.string(), "--cloudkit-record-store-file",
                        storeFile.string(), "--cloudkit-snapshot-upload-timeout", "60"},
                       home_ / "agent.log");
    ASSERT_TRUE(agent.started());
    // Declared outside the lambda because the checks after the wait use the section read by the
    // last poll.
    nlohmann::json upload;
    const bool uploaded = eventually(
        [&] {
          try {
            const auto status = nlohmann::json::parse(readFile(state / "status.json"));
            upload = status.at("cloudKitSnapshotUpload");
            // A tick that exported no snapshot (its roots not resolved yet, say) tells so; the
            // upload is judged by the first tick that exported one.
            const bool noSnapshotYet =
                upload.contains("lastError") &&
                upload.at("lastError").get<std::string>().find("no fresh ProviderSnapshot") != std::string::npos;
            // A real error also ends the wait, so the test fails with its text instead of running
            // into the time limit.
            return upload.at("blobCount").get<int>() > 0 || (upload.contains("lastError") && !noSnapshotYet);
          } catch (const std::exception&) {
            // A status that does not parse or lacks a field throws, which counts as not done yet
            // and leads to another poll.
            return false;
          }
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(uploaded) << readFile(home_ / "agent.log");
    ASSERT_FALSE(upload.contains("lastError")) << upload.dump();

    const auto store = openStore();
    CloudKitProductionDatabase database(*store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, "/nonexistent"));
    using Type = CloudKitSchema::RecordType;
    const CloudKitRecordMapper mapper;
    std::vector<std::string> names;
    std::vector<ItemRecord> items;
    std::vector<BlobRecord> blobs;
    std::vector<KeyEnvelopeRecord> envelopes;
    int roots = 0;
    // Only these four types are asked for, which is why the default case below can take the rest
    // as key envelopes.
    for (const auto& payload : database.fetch(std::vector{Type::root, Type::item, Type::blob, Type::keyEnvelope})) {
      names.push_back(payload.recordName);
      switch (payload.recordType) {
        case Type::root: ++roots; break;
        case Type::item: items.push_back(mapper.item(payload)); break;
        case Type::blob: blobs.push_back(mapper.blob(payload)); break;
        default: envelopes.push_back(mapper.keyEnvelope(payload)); break;
      }
    }
    EXPECT_EQ(upload.at("rootCount").get<int>(), roots);
    EXPECT_EQ(upload.at("itemCount").get<size_t>(), items.size());
    EXPECT_EQ(upload.at("blobCount").get<size_t>(), blobs.size());
    EXPECT_EQ(upload.at("keyEnvelopeCount").get<size_t>(), envelopes.size());
    // Comparing vectors checks order too: the status must list the names in the order the fetch
    // returns them.
    EXPECT_EQ(upload.at("savedRecordNames").get<std::vector<std::string>>(), names);
    // One blob per served file, the empty one included, so three here.
    EXPECT_EQ(blobs.size(), files_.size());

    // The content key comes from unwrapping the envelope with the phone's private key, not from
    // rootKey_, so matching contents show that the uploaded envelope is enough to read the blob.
    const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(), [&](const KeyEnvelopeRecord& envelope) {
      return RootContentKey(RootContentKeyEnvelopeCrypto::open(ByteView(envelope.wrappedKey), phone_,
                                                               envelope.keyEnvelopeID, envelope.rootID,
                                                               envelope.deviceID));
    });
    for (const auto& blob : blobs) {
      // A blob names its item and its envelope by ID; both must be among the fetched records
      // before it can be opened.
      const auto item = std::find_if(items.begin(), items.end(), [&](const ItemRecord& i) { return i.itemID == blob.itemID; });
      const auto envelope = std::find_if(envelopes.begin(), envelopes.end(), [&](const KeyEnvelopeRecord& e) {
        return e.keyEnvelopeID == blob.keyEnvelopeID;
      });
      ASSERT_NE(item, items.end());
      ASSERT_NE(envelope, envelopes.end());
      const auto served = std::find_if(files_.begin(), files_.end(), [&](const auto& file) {
        // Only the last path component is compared, so "nested/large.bin" is found by an item
        // named "large.bin".
        return std::filesystem::path(file.first).filename() == item->name;
      });
      ASSERT_NE(served, files_.end()) << item->name;
      EXPECT_EQ(textOf(materializer.materialize({blob, *item, *envelope})), served->second) << item->name;
    }
  }

  const TemporaryFolder& home() const { return home_; }

 private:
  TemporaryFolder home_;
  std::map<std::string, std::string> files_;
  Bytes rootKey_ = Bytes(32, 0x3c);
  // Made anew for each object, so the device record and the read-back must use the same
  // CloudUploadEndToEnd.
  P256PrivateKey phone_ = P256PrivateKey::generate();
};

}  // namespace kestrova::testing
