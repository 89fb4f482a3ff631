// The file-route result bodies as the agent writes them and the phone reads them: byte-exact
// against golden files, and read back under the reader's rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/files/DirectLanConflictResult.h"
#include "core/files/DirectLanCreatedItemResult.h"
#include "core/files/DirectLanDeletedItemResult.h"
#include "core/files/DirectLanFileMutationResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "core/files/DirectLanUploadChunkResult.h"
#include "core/files/DirectLanUploadStatusResult.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace direct_lan_file_results_test {

// Only carried as text: nothing here hashes a file, so it just has to agree with the golden files.
const std::string helloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Parsed during static initialisation; the dereference relies on the literal being a valid
// ISO-8601 date.
const Date noonMay1 = *dates::parseISO8601("2024-05-01T12:00:00Z");

// The fixture directory is a macro that the build must define. The text is compared as read, so a
// final newline in a golden file would count.
std::string golden(const std::string& name) {
  return WholeFile::read(std::filesystem::path(KESTROVA_FIXTURES_DIR) / "lan" / name);
}

// Writing and reading share one format, so a change to it shows up in both directions.
template <class T>
std::string encoded(const T& record) {
  return Json::encode(record, directLanFileResultFormat());
}

// The record type appears only in the result, so the caller has to name it.
template <class T>
T decoded(const std::string& text) {
  return Json::decode<T>(text, directLanFileResultFormat());
}

// The records have different types; hiding each behind two functions lets one array hold them all.
struct GoldenCase {
  std::string file;
  std::function<std::string()> encode;
  // Reads the golden text back and answers whether it equals the record written.
  std::function<bool(const std::string&)> readsBack;
};

template <class T>
GoldenCase goldenCase(std::string file, T record) {
  // Both functions capture their own copy of the record, since the parameter is gone by the time
  // they run. The record type needs an equality operator.
  return GoldenCase{std::move(file), [record] { return encoded(record); },
                    [record](const std::string& text) { return decoded<T>(text) == record; }};
}

TEST(DirectLanFileResults, EncodeByteExactAndReadBack) {
  // The upload numbers agree with each other. In the partial status, chunks 0 and 1 of 4 bytes
  // make 8 received bytes, the range runs from 0 to 8 with its end excluded, and 8 of 10 is not
  // complete. The chunk result says the same: offset 4 plus 4 accepted bytes gives 8. Where a row
  // sets no status, the record's own default is written.
  const GoldenCase cases[] = {
      // A folder without a hash and a request without transport headers: neither key appears.
      goldenCase("created-folder.json",
                 DirectLanCreatedItemResult{.itemID = ItemID("item-9"), .parentID = ItemID("root-item"),
                                            .name = "Trips 2024", .kind = ItemKind::folder, .updatedAt = noonMay1}),
      goldenCase("created-file.json",
                 DirectLanCreatedItemResult{.itemID = ItemID("item-1"), .parentID = ItemID("root-item"), .name = "a.txt",
                                            .kind = ItemKind::file, .size = 5, .contentHash = helloHash,
                                            .updatedAt = noonMay1, .authorizedDeviceID = "phone/1"}),
      goldenCase("updated.json", DirectLanFileMutationResult{.itemID = ItemID("item-1"), .size = 5,
                                                             .contentHash = helloHash, .updatedAt = noonMay1,
                                                             .authorizedDeviceID = "phone/1"}),
      // An empty staging file without a recorded total.
      goldenCase("upload-status-empty.json",
                 DirectLanUploadStatusResult{.status = "in-progress", .uploadID = "up-1", .receivedBytes = 0}),
      goldenCase("upload-status-partial.json",
                 DirectLanUploadStatusResult{.status = "in-progress", .uploadID = "up-1", .receivedBytes = 8,
                                             .totalBytes = 10, .complete = false, .receivedRanges = {{0, 8}},
                                             .chunkSize = 4, .receivedChunks = std::vector<std::int64_t>{0, 1},
                                             .updatedAt = noonMay1}),
      goldenCase("upload-chunk.json",
                 DirectLanUploadChunkResult{.status = "accepted", .uploadID = "up-1", .offset = 4, .acceptedBytes = 4,
                                            .receivedBytes = 8, .totalBytes = 10, .complete = false}),
      goldenCase("deleted.json",
                 DirectLanDeletedItemResult{.itemID = ItemID("item-1"), .deletedAt = noonMay1,
                                            .disposition = std::string(DirectLanDeletedItemResult::trashedDisposition)}),
      goldenCase("moved.json", DirectLanMovedItemResult{.itemID = ItemID("item-1"), .parentID = ItemID("folder-2"),
                                                        .name = "b.txt", .updatedAt = noonMay1,
                                                        .authorizedDeviceID = "phone/1"}),
      goldenCase("conflict.json",
                 DirectLanConflictResult{.itemID = ItemID("item-1"), .baseContentHash = "weak-v1:5:1700000000",
                                         .currentContentHash = helloHash, .reason = "the file changed on the Mac"}),
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.file);
    const std::string expected = golden(entry.file);
    EXPECT_EQ(entry.encode(), expected);
    // Reads the golden text and not the text just encoded, so a fault in writing cannot hide one
    // in reading.
    EXPECT_TRUE(entry.readsBack(expected));
  }
}

TEST(DirectLanFileResults, ReaderIgnoresUndeclaredKeysAndTakesNullForAbsent) {
  // The undeclared "effect" is a whole nested object with a list inside, and all of it is skipped.
  const auto updated = decoded<DirectLanFileMutationResult>(
      R"({"status":"updated","itemID":"i","size":1,"contentHash":"h","updatedAt":"2024-05-01T12:00:00Z",)"
      R"("authorizedDeviceID":null,"effect":{"op":"updated","itemID":"i","seq":3,"folders":[]}})");
  EXPECT_EQ(updated.itemID, ItemID("i"));
  EXPECT_FALSE(updated.authorizedDeviceID.has_value());

  const auto status = decoded<DirectLanUploadStatusResult>(
      R"({"status":"complete","uploadID":"u","receivedBytes":3,"complete":true,"receivedRanges":[{"start":0,"end":3}]})");
  // Absent optional fields stay empty and are not filled with zero or an empty list.
  EXPECT_FALSE(status.totalBytes || status.chunkSize || status.receivedChunks || status.updatedAt);
  EXPECT_EQ(status.receivedRanges, (std::vector<DirectLanUploadByteRange>{{0, 3}}));

  // Covers both ways to be absent: the content hash is null, while the authorized device has no
  // key. A size of 0 is a valid value.
  const auto created = decoded<DirectLanCreatedItemResult>(
      R"({"status":"created","itemID":"i","parentID":"p","name":"n","kind":"package","size":0,"contentHash":null,)"
      R"("updatedAt":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(created.kind, ItemKind::package);
  EXPECT_FALSE(created.contentHash.has_value());
}

TEST(DirectLanFileResults, ReaderRefusesMalformedRecords) {
  // Each refusal is a function because the record types differ and the error must arise inside the
  // expectation, not while the array is built. Null stands for absent only in optional fields, so
  // a null "complete" is refused. The numeric date is noon on May 1 in Unix seconds, so only its
  // form is at fault.
  const std::function<void()> refusals[] = {
      // An empty identifier.
      [] {
        decoded<DirectLanMovedItemResult>(
            R"({"status":"moved","itemID":"i","parentID":"","name":"n","updatedAt":"2024-05-01T12:00:00Z"})");
      },
      [] { decoded<DirectLanConflictResult>(R"({"status":"conflict","itemID":"","reason":"r"})"); },
      // A required list missing, and a range without its end.
      [] { decoded<DirectLanUploadStatusResult>(R"({"status":"in-progress","uploadID":"u","receivedBytes":0,"complete":false})"); },
      [] {
        // A fault inside one list element refuses the whole record.
        decoded<DirectLanUploadStatusResult>(
            R"({"status":"in-progress","uploadID":"u","receivedBytes":0,"complete":false,"receivedRanges":[{"start":0}]})");
      },
      // A kind text in another case, and a required field missing or null.
      [] {
        // Only the kind is wrong here, since the missing content hash is optional; "folder" in
        // lower case is the accepted spelling.
        decoded<DirectLanCreatedItemResult>(
            R"({"status":"created","itemID":"i","parentID":"p","name":"n","kind":"Folder","size":0,"updatedAt":"2024-05-01T12:00:00Z"})");
      },
      [] { decoded<DirectLanFileMutationResult>(R"({"status":"updated","itemID":"i","size":1,"updatedAt":"2024-05-01T12:00:00Z"})"); },
      [] { decoded<DirectLanUploadChunkResult>(R"({"status":"accepted","uploadID":"u","offset":0,"acceptedBytes":1,"receivedBytes":1,"totalBytes":2,"complete":null})"); },
      // A date that is no ISO-8601 text.
      [] { decoded<DirectLanDeletedItemResult>(R"({"status":"deleted","itemID":"i","deletedAt":1714564800})"); },
  };
  for (std::size_t index = 0; index < std::size(refusals); ++index) {
    SCOPED_TRACE(index);
    // Expects the reader's own error type, so a refused identifier or date must surface as a JSON
    // error too. A failure does not stop the loop, and the traced index tells which entry it was.
    EXPECT_THROW(refusals[index](), JsonError);
  }
}

}  // namespace direct_lan_file_results_test
}  // namespace kestrova
