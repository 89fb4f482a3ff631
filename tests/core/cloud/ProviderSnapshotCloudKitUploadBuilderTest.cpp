/*
 * Tests how a local snapshot becomes the records and sealed files of a CloudKit upload. The
 * builder first asks a callback for each root's key material, then makes the records, and last
 * seals the cached contents of materialized files into a separate folder. The tests pin that order
 * through which error wins and whether a sealed file already exists when a build stops. One test
 * also opens the sealed files again with the materializer and compares them with the cached bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CloudRecordSamples.h"
#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitRuntimeAdapter.h"
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilder.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace provider_snapshot_cloud_kit_upload_builder_test {

using testing::TemporaryFolder;
using testing::sampleDate;
using Builder = ProviderSnapshotCloudKitUploadBuilder;
using BuilderError = ProviderSnapshotCloudKitUploadBuilderError;

// The roots get different keys, so a file sealed under the wrong root's key would not open to the
// cached bytes.
const RootContentKey kKeyR2(Bytes(32, 0x02));
const RootContentKey kKeyR10(Bytes(32, 0x10));

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

ProviderItemSnapshot item(const std::string& id, const std::string& root, std::optional<std::string> parent,
                          ItemKind kind, SyncState state, std::int64_t size = 0,
                          std::optional<std::string> hash = std::nullopt) {
  ProviderItemSnapshot out{ItemID(id), parent ? std::optional(ItemID(*parent)) : std::nullopt,
                           RootID(root), id + ".name", kind, size, sampleDate(10), std::move(hash),
                           std::nullopt, SyncGeneration(5), std::nullopt, state};
  // The path is set whether or not such a file is ever written; folders and packages have none.
  if (kind == ItemKind::file) out.cachedContentPath = "contents/" + id + ".bin";
  return out;
}

// Two roots, r2 before r10 in the snapshot, with a materialized file, an empty one, a file not
// yet uploaded and a package; the cached contents lie in the snapshot folder.
struct SnapshotFixture {
  TemporaryFolder folder;
  std::filesystem::path snapshotDirectory = folder.folder("ProviderSnapshot");
  // Only a path: the folder itself is made by the builder, and not before it has something to
  // seal.
  std::filesystem::path sealedDirectory = folder / "CloudKitAssets";
  ProviderSnapshot snapshot;

  SnapshotFixture() {
    snapshot.generatedAt = sampleDate(100);
    snapshot.roots = {{RootID("r2"), ItemID("r2-top"), "Two"}, {RootID("r10"), ItemID("r10-top"), "Ten"}};
    // Tests change these items by position: 1 is doc, 2 empty, 3 later and 4 r10-top. Moving one
    // would change what the error cases test.
    snapshot.items = {
        item("r2-top", "r2", std::nullopt, ItemKind::folder, SyncState::materialized),
        item("doc", "r2", "r2-top", ItemKind::file, SyncState::materialized, 5, sha256Hex("hello")),
        item("empty", "r2", "r2-top", ItemKind::file, SyncState::materialized, 0, sha256Hex("")),
        item("later", "r2", "r2-top", ItemKind::file, SyncState::pendingUpload, 3, sha256Hex("abc")),
        item("r10-top", "r10", std::nullopt, ItemKind::folder, SyncState::materialized),
        item("bundle", "r10", "r10-top", ItemKind::package, SyncState::materialized),
    };
    // The item later has a path but no file behind it, so a build that tried to seal it would
    // fail.
    folder.write("ProviderSnapshot/contents/doc.bin", "hello");
    folder.write("ProviderSnapshot/contents/empty.bin", "");
  }

  CloudKitSnapshotUpload build(const Builder::KeyMaterialForRoot& material) const {
    return Builder(sealedDirectory).build(snapshot, snapshotDirectory, DeviceID("mac-1"), material);
  }
};

// r10 names a recipient device and r2 does not, which covers both ways an envelope gets its
// device.
ProviderSnapshotRootKeyMaterial materialFor(const ProviderRootSnapshot& root) {
  const bool ten = root.rootID.rawValue() == "r10";
  return ProviderSnapshotRootKeyMaterial(ten ? kKeyR10 : kKeyR2, bytesOf("wrapped-" + root.rootID.rawValue()),
                                         ten ? std::optional(DeviceID("phone-1")) : std::nullopt, 1);
}

// Only the named error type is caught; another type passes through and fails the test. The
// fallback text makes a missing error show up as a mismatch.
template <class Error>
std::string errorText(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(ProviderSnapshotCloudKitUploadBuilder, BuildsTheRecordsOfASnapshot) {
  SnapshotFixture fixture;
  std::vector<std::string> asked;
  const auto upload = fixture.build([&](const ProviderRootSnapshot& root) {
    asked.push_back(root.rootID.rawValue());
    return materialFor(root);
  });
  // The callback runs once per root in snapshot order; the sorting of the envelopes does not
  // affect it.
  EXPECT_EQ(asked, (std::vector<std::string>{"r2", "r10"}));

  EXPECT_EQ(upload.roots, (std::vector<RootRecord>{
                              RootRecord(RootID("r2"), "Two", DeviceID("mac-1"), sampleDate(100), "private-cloudkit"),
                              RootRecord(RootID("r10"), "Ten", DeviceID("mac-1"), sampleDate(100), "private-cloudkit"),
                          }));
  // r10 before r2: the envelopes are ordered by identifier, byte by byte; no recipient means the owner.
  EXPECT_EQ(upload.keyEnvelopes,
            (std::vector<KeyEnvelopeRecord>{
                KeyEnvelopeRecord(KeyEnvelopeID("key-envelope-r10-v1"), RootID("r10"), DeviceID("phone-1"),
                                  bytesOf("wrapped-r10"), 1, std::nullopt),
                KeyEnvelopeRecord(KeyEnvelopeID("key-envelope-r2-v1"), RootID("r2"), DeviceID("mac-1"),
                                  bytesOf("wrapped-r2"), 1, std::nullopt),
            }));

  ASSERT_EQ(upload.items.size(), fixture.snapshot.items.size());
  for (size_t index = 0; index < upload.items.size(); ++index) {
    const auto& source = fixture.snapshot.items[index];
    const auto& record = upload.items[index];
    // The snapshot item's single generation, 5, fills both of the first two generation arguments,
    // while the last one is 0 for these items.
    EXPECT_EQ(record, ItemRecord(source.itemID, source.rootID, source.parentID, source.name, source.kind,
                                 SyncGeneration(5), SyncGeneration(5), source.contentHash, source.size, sampleDate(10),
                                 std::nullopt, SyncGeneration(0), DeviceID("mac-1"), source.syncState));
  }

  // Blobs only for the materialized files, in item order; folders, packages and files in other
  // states give none.
  ASSERT_EQ(upload.blobs.size(), 2u);
  const auto& doc = upload.blobs[0];
  EXPECT_EQ(doc.blobID, BlobID("blob-doc"));
  EXPECT_EQ(doc.itemID, ItemID("doc"));
  EXPECT_EQ(doc.contentHash, sha256Hex("hello"));
  EXPECT_EQ(doc.chunkIndex, 0);
  EXPECT_EQ(doc.byteRange, (HalfOpenRange{0, 5}));
  EXPECT_EQ(doc.keyEnvelopeID, KeyEnvelopeID("key-envelope-r2-v1"));
  EXPECT_EQ(doc.uploadState, SyncState::synced);
  EXPECT_EQ(doc.assetGeneration, SyncGeneration(5));
  EXPECT_EQ(doc.sealedFile, fixture.sealedDirectory / CloudKitRuntimeAdapter::assetFileName("Blob:blob-doc:0", "encryptedAsset"));
  // Sealing adds 28 bytes to either file: 5 becomes 33, and the empty one below still yields a
  // sealed file of 28.
  EXPECT_EQ(doc.sealedSize, 5u + 28u);
  const auto& empty = upload.blobs[1];
  EXPECT_EQ(empty.byteRange, (HalfOpenRange{0, 0}));
  EXPECT_EQ(testing::readFile(empty.sealedFile).size(), 28u);

  // Each sealed file opens, under its root's key, to the cached bytes.
  const CloudKitEncryptedBlobMaterializer materializer(EncryptedBlobStore(), [](const KeyEnvelopeRecord& envelope) {
    return envelope.rootID == RootID("r10") ? kKeyR10 : kKeyR2;
  });
  for (const auto& blob : upload.blobs) {
    const BlobRecord record(blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange,
                            bytesOf(testing::readFile(blob.sealedFile)), blob.keyEnvelopeID, blob.uploadState,
                            blob.assetGeneration);
    const auto& itemRecord = *std::find_if(upload.items.begin(), upload.items.end(),
                                           [&](const ItemRecord& candidate) { return candidate.itemID == blob.itemID; });
    // Envelope 1 is the one of r2, since r10 sorts first; both blobs belong to r2.
    const auto& envelope = upload.keyEnvelopes[1];
    EXPECT_EQ(materializer.materialize({record, itemRecord, envelope}),
              bytesOf(testing::readFile(fixture.snapshotDirectory / ("contents/" + blob.itemID.rawValue() + ".bin"))));
  }
}

TEST(ProviderSnapshotCloudKitUploadBuilder, EmptySnapshotsAndRootsWithoutItems) {
  SnapshotFixture fixture;
  fixture.snapshot.roots.clear();
  fixture.snapshot.items.clear();
  EXPECT_EQ(fixture.build(materialFor), CloudKitSnapshotUpload{});

  // The root still gets its record and envelope, even though its top folder is not among the
  // items. With nothing to seal, the output folder is never created.
  fixture.snapshot.roots = {{RootID("lonely"), ItemID("lonely-top"), "Lonely"}};
  const auto upload = fixture.build(materialFor);
  EXPECT_EQ(upload.roots.size(), 1u);
  EXPECT_EQ(upload.keyEnvelopes.size(), 1u);
  EXPECT_TRUE(upload.items.empty());
  EXPECT_FALSE(std::filesystem::exists(fixture.sealedDirectory));
}

TEST(ProviderSnapshotCloudKitUploadBuilder, FailsWithTheFirstErrorInItsOrder) {
  using Change = std::function<void(SnapshotFixture&)>;
  struct Case {
    const char* name;
    Change change;
    std::string expected;
    // Whether doc, the first file to be sealed, was already on disk when the build stopped.
    bool sealedAny;
  };
  // Item records for the whole snapshot are made before sealing begins: a nameless item at
  // position 3 or a bad size at 4 stops the build with doc unsealed. The missing hash of item 2 is
  // found only while sealing, after doc at position 1 has been written, so that case alone expects
  // a file. An empty hash, by contrast, already fails when the record is made.
  const Case cases[] = {
      {"an item of a root not in the snapshot, though every other item is sound",
       [](SnapshotFixture& f) {
         f.snapshot.items.push_back(item("stray", "r99", std::nullopt, ItemKind::folder, SyncState::synced));
       },
       "ProviderSnapshot root r99 is missing", false},
      {"a materialized file without a hash",
       [](SnapshotFixture& f) { f.snapshot.items[2].contentHash.reset(); },
       "ProviderSnapshot item empty is materialized but has no content hash", true},
      {"a materialized file with an empty hash",
       [](SnapshotFixture& f) { f.snapshot.items[1].contentHash = ""; },
       "ProviderSnapshot item doc cannot become a record: empty content hash", false},
      {"an item without a name",
       [](SnapshotFixture& f) { f.snapshot.items[3].name.clear(); },
       "ProviderSnapshot item later cannot become a record: empty name", false},
      {"a negative size",
       [](SnapshotFixture& f) { f.snapshot.items[4].size = -1; },
       "ProviderSnapshot item r10-top cannot become a record: negative size -1", false},
      {"a root without a display name",
       [](SnapshotFixture& f) { f.snapshot.roots[1].displayName.clear(); },
       "ProviderSnapshot root r10 cannot become a record: empty display name", false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so neither the change nor a sealed file carries over.
    SnapshotFixture fixture;
    c.change(fixture);
    EXPECT_EQ(errorText<BuilderError>([&] { fixture.build(materialFor); }), c.expected) << c.name;
    EXPECT_EQ(std::filesystem::exists(fixture.sealedDirectory / "Blob_blob-doc_0-encryptedAsset.asset"), c.sealedAny)
        << c.name;
  }
}

TEST(ProviderSnapshotCloudKitUploadBuilder, KeyMaterialComesFirstAndCachedFilesMustBeThere) {
  // The callback's refusal for the second root ends the build before any item is looked at.
  SnapshotFixture refused;
  // This item alone would fail the build too, so seeing the callback's message proves that keys
  // are asked for first.
  refused.snapshot.items.push_back(item("stray", "r99", std::nullopt, ItemKind::folder, SyncState::synced));
  EXPECT_EQ(errorText<std::runtime_error>([&] {
              refused.build([](const ProviderRootSnapshot& root) {
                if (root.rootID == RootID("r10")) throw std::runtime_error("no key for r10");
                return materialFor(root);
              });
            }),
            "no key for r10");
  // Here the key material's own constructor throws inside the callback, because the wrapped key is
  // empty.
  EXPECT_EQ(errorText<BuilderError>([&] {
              refused.build(
                  [](const ProviderRootSnapshot&) { return ProviderSnapshotRootKeyMaterial(kKeyR2, {}, std::nullopt, 1); });
            }),
            "Root key material needs a wrapped key");
  // The wrapped key holds one byte, so the check on the version is what fails.
  EXPECT_EQ(errorText<BuilderError>([] { ProviderSnapshotRootKeyMaterial(kKeyR2, Bytes{1}, std::nullopt, 0); }),
            "Root key material needs a key version of at least 1, not 0");

  SnapshotFixture missing;
  // The item's size is 0, yet its cached file must exist; the builder does not put empty content
  // in its place.
  std::filesystem::remove(missing.snapshotDirectory / "contents/empty.bin");
  EXPECT_THROW(missing.build(materialFor), std::system_error);

  SnapshotFixture escaping;
  // No file exists at that path either, yet the error is about the path and not a missing file, so
  // the path is checked before the contents are read.
  escaping.snapshot.items[1].cachedContentPath = "../outside.bin";
  EXPECT_EQ(errorText<ProviderSnapshotExportError>([&] { escaping.build(materialFor); }),
            ProviderSnapshotExportError::invalidCachedContentPath("../outside.bin").what());
}

TEST(ProviderSnapshotCloudKitUploadBuilder, AChangedCachedFileIsSealedAsItIsNow) {
  SnapshotFixture fixture;
  fixture.folder.write("ProviderSnapshot/contents/doc.bin", "changed since the scan");
  const auto upload = fixture.build(materialFor);
  EXPECT_EQ(upload.blobs[0].byteRange, (HalfOpenRange{0, 5}));
  // The new text has 22 bytes, so the sealed file has 50, while the byte range still follows the
  // snapshot's size of 5.
  EXPECT_EQ(upload.blobs[0].sealedSize, std::string("changed since the scan").size() + 28);
}

}  // namespace provider_snapshot_cloud_kit_upload_builder_test
}  // namespace kestrova
