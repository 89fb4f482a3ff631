/*
 * Checks the conversion between the mapper's payloads and the records exchanged with a cloud
 * store. On the way out, blob bytes are staged as a file and null optionals leave the fields and
 * are listed as cleared. On the way back, nulls are restored, numbers get the kind their field
 * name calls for, and asset bytes become plain data again. Tests of the full trip pass the record
 * through asFetched in between, which reads the staged files and so has to run while they exist.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudKitRuntimeAdapter.h"
#include "core/cloud/CloudRecordSamples.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace cloud_kit_runtime_adapter_test {

using Value = CloudRecordFieldValue;
using Error = CloudKitRuntimeAdapterError;

class CloudKitRuntimeAdapterTest : public ::testing::Test {
 protected:
  // Has to stay declared before adapter_, whose asset path is built from it during member
  // initialization.
  testing::TemporaryFolder folder_;
  CloudKitRuntimeAdapter adapter_{CloudKitZoneID{"KestrovaSyncZone"}, folder_ / "staging" / "assets"};
  CloudKitRecordMapper mapper_;

  // A record as a store gives it back: no cleared fields, assets carrying their bytes.
  static CloudRecord asFetched(CloudRecord record) {
    // Without this the way back could lean on the list of cleared fields instead of restoring
    // nulls from the record's type.
    record.clearedFields.clear();
    for (auto& [field, value] : record.fields) {
      if (auto* asset = std::get_if<CloudAsset>(&value)) {
        // The file is read before the assignment replaces the value that asset points into. An
        // asset without a file location must not get here, since the location is dereferenced
        // unchecked.
        value = CloudAsset{std::nullopt, bytesOf(testing::readFile(*asset->fileLocation))};
      }
    }
    return record;
  }
};

// Slashes and colons become underscores while dots stay, so "Blob:../../etc/passwd:0" turns into
// one file name with no path separators and cannot lead out of the asset folder. Letters outside
// ASCII are kept whole.
TEST_F(CloudKitRuntimeAdapterTest, AssetNamesReplaceEverythingButLettersNumbersDotsAndDashes) {
  struct Case {
    const char* recordName;
    const char* field;
    const char* expected;
  };
  const Case cases[] = {
      {"Blob:blob-1:0", "encryptedAsset", "Blob_blob-1_0-encryptedAsset.asset"},
      {"Blob:../../etc/passwd:0", "encryptedAsset", "Blob_.._.._etc_passwd_0-encryptedAsset.asset"},
      {"Blob:Ärger ü:1", "encryptedAsset", "Blob_Ärger_ü_1-encryptedAsset.asset"},
      {"Blob:e\u0301x:2", "f", "Blob_e\u0301x_2-f.asset"},  // a letter with its combining mark is one character
      {"Blob:a_b", "f", "Blob_a_b-f.asset"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudKitRuntimeAdapter::assetFileName(c.recordName, c.field), c.expected);
}

TEST_F(CloudKitRuntimeAdapterTest, BlobBytesAreStagedAsAFileAndOtherBytesStayInTheRecord) {
  auto blob = testing::sampleBlob("blob-1", 0);
  const auto record = adapter_.record(mapper_.payload(blob));
  const auto expectedFile = adapter_.assetDirectory() / "Blob_blob-1_0-encryptedAsset.asset";
  EXPECT_EQ(record.zone, "KestrovaSyncZone");
  EXPECT_EQ(record.type, "Blob");
  EXPECT_EQ(std::get<CloudAsset>(*record.find("encryptedAsset")).fileLocation, expectedFile);
  EXPECT_EQ(bytesOf(testing::readFile(expectedFile)), blob.encryptedAsset);
  EXPECT_EQ(testing::permissionsOf(adapter_.assetDirectory()), 0700u);

  // Staging the same record and field again uses the same path, so the single new byte must
  // replace the old contents completely.
  blob.encryptedAsset = Bytes{1};
  adapter_.record(mapper_.payload(blob));
  EXPECT_EQ(bytesOf(testing::readFile(expectedFile)), Bytes{1});

  // The key envelope carries its wrapped key as bytes too, which shows that staging depends on the
  // field and not on the value being bytes.
  for (const auto& payload : {mapper_.payload(testing::sampleDevice()), mapper_.payload(testing::sampleOperation()),
                              mapper_.payload(testing::sampleKeyEnvelope())}) {
    for (const auto& [field, value] : adapter_.record(payload).fields) {
      EXPECT_FALSE(std::holds_alternative<CloudAsset>(value)) << payload.recordName << " " << field;
    }
  }
  // Two stagings of one blob and three other records leave a single entry, so no temporary file
  // stays behind either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(adapter_.assetDirectory()), {}), 1);
}

TEST_F(CloudKitRuntimeAdapterTest, NullOptionalsAreClearedAndComeBackAsNull) {
  const auto payload = mapper_.payload(testing::sampleKeyEnvelope());
  const auto record = adapter_.record(payload);
  EXPECT_EQ(record.find("revokedAt"), nullptr);
  EXPECT_TRUE(record.clearedFields.contains("revokedAt"));
  // Equality here needs revokedAt to return as an explicit null, though the fetched record has no
  // trace of it; the mapper would refuse a payload without the field.
  EXPECT_EQ(adapter_.payload(asFetched(record)), payload);

  const auto item = mapper_.payload(testing::sampleItem());
  EXPECT_EQ(adapter_.payload(asFetched(adapter_.record(item))), item);
}

// The field name decides the kind, not the value put in: 5 stored as an int returns as int64 under
// assetGeneration, and false returns as the int 0 under chunkIndex. A name the adapter does not
// know, such as flag, gets int64.
TEST_F(CloudKitRuntimeAdapterTest, NumbersComeBackByTheKindTheirFieldNameGives) {
  auto payload = mapper_.payload(testing::sampleBlob());
  payload.fields.insert_or_assign("assetGeneration", Value::int_(5));  // an int under an int64 name
  payload.fields.insert_or_assign("flag", Value::bool_(true));
  payload.fields.insert_or_assign("chunkIndex", Value::bool_(false));
  const auto back = adapter_.payload(asFetched(adapter_.record(payload)));
  EXPECT_EQ(*back.field("assetGeneration"), Value::int64(5));
  EXPECT_EQ(*back.field("flag"), Value::int64(1));
  EXPECT_EQ(*back.field("chunkIndex"), Value::int_(0));
  EXPECT_EQ(*back.field("byteRangeEnd"), Value::int64(100));
  EXPECT_EQ(*back.field("encryptedAsset"), Value::data(testing::sampleBlob().encryptedAsset));
}

TEST_F(CloudKitRuntimeAdapterTest, RefusesRecordsItCannotRead) {
  const auto fetchedDevice = asFetched(adapter_.record(mapper_.payload(testing::sampleDevice())));
  const auto fetchedItem = asFetched(adapter_.record(mapper_.payload(testing::sampleItem())));
  const auto fetchedBlob = asFetched(adapter_.record(mapper_.payload(testing::sampleBlob())));
  struct Case {
    const char* what;
    CloudRecord record;
    Error expected;
  };
  auto without = [](CloudRecord record, const char* field) {
    record.fields.erase(field);
    return record;
  };
  // The record is taken by value, so the fetched samples stay intact for the other cases.
  auto withValue = [](CloudRecord record, const char* field, CloudRecordValue value) {
    record.fields.insert_or_assign(field, std::move(value));
    return record;
  };
  auto retyped = fetchedItem;
  retyped.type = "Folder";
  const Case cases[] = {
      {"device without trust state", without(fetchedDevice, "trustState"), Error::missingRequiredField("trustState")},
      {"item without normalized name", without(fetchedItem, "normalizedName"),
       Error::missingRequiredField("normalizedName")},
      {"unknown type", retyped, Error::unsupportedRecordType("Folder")},
      {"a floating-point value", withValue(fetchedItem, "size", 1.5),
       Error::unsupportedFieldValue("size", "a floating-point number")},
      {"an asset with no file and no bytes", withValue(fetchedBlob, "encryptedAsset", CloudAsset{}),
       Error::missingAssetFile("encryptedAsset")},
  };
  for (const auto& c : cases) {
    try {
      adapter_.payload(c.record);
      ADD_FAILURE() << c.what << ": read";
    } catch (const Error& error) {
      EXPECT_EQ(error, c.expected) << c.what << ": " << error.what();
    }
  }

  // Missing optionals are no error, in contrast to the required fields above: they read as null.
  auto itemWithoutOptionals = fetchedItem;
  for (const char* field : {"parentID", "contentHash", "deletedAt"}) itemWithoutOptionals.fields.erase(field);
  EXPECT_EQ(*adapter_.payload(itemWithoutOptionals).field("parentID"), Value::null());
}

TEST_F(CloudKitRuntimeAdapterTest, AnAssetFolderThatCannotBeMadeFailsTheConversion) {
  // A plain file named "staging" makes it impossible to create "staging/assets" below it. The
  // failure must surface as an exception instead of a record whose asset was never written;
  // std::system_error also matches the filesystem library's own error type, which derives from it.
  folder_.write("staging", "a file where the folder belongs");
  EXPECT_THROW(adapter_.record(mapper_.payload(testing::sampleBlob())), std::system_error);
}

}  // namespace cloud_kit_runtime_adapter_test
}  // namespace kestrova
