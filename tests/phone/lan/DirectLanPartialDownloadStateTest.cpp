/*
 * Checks how a partly downloaded file and the metadata beside it decide where the next transfer
 * starts and which validator goes with it. A state is built for an item and a destination;
 * adopting compares what lies on disk with the item and yields either a resume offset or a clean
 * start. Writing then cuts the partial at the chosen offset, and recording a validator saves it
 * for a later adoption. The first tests cover the two formats this rests on, the content range
 * header and the metadata JSON. The remaining ones run against real files in a temporary folder.
 */
#include "phone/lan/DirectLanPartialDownloadState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanPartialDownloadMetadata.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_partial_download_state_test {

using testing::TemporaryFolder;

// The defaults agree with the JSON used further down: item-1 and hash-1 are what a matching
// metadata file must name. Passing another size changes only the length that a partial is measured
// against.
ProviderItemSnapshot fileItem(std::int64_t size, std::optional<std::string> contentHash = "hash-1") {
  return ProviderItemSnapshot{ItemID("item-1"), ItemID("top"), RootID("root-1"), "a.txt", ItemKind::file, size,
                              Date{}, std::move(contentHash), "contents/item-1.bin", SyncGeneration(1),
                              std::nullopt, SyncState::materialized};
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A position that does not fit 64 bits rejects the whole value, while a total that does not fit
// only leaves the total empty. The positions are needed to place the bytes; the total is optional
// even in a well-formed header.
TEST(DirectLanContentRange, AcceptsExactlyTheGrammar) {
  struct Case {
    const char* value;
    std::optional<DirectLanContentRange> expected;
  };
  // The refusals pin exact spelling: one space after a lowercase "bytes", no sign, no surrounding
  // blanks, and an end that is not below the start. "bytes 5-5/6" passes because both positions
  // are inclusive, so it stands for a single byte.
  const Case cases[] = {
      {"bytes 0-99/100", DirectLanContentRange{0, 99, 100}},
      {"bytes 0-99/*", DirectLanContentRange{0, 99, std::nullopt}},
      {"bytes 5-5/6", DirectLanContentRange{5, 5, 6}},
      {"bytes 0-0/99999999999999999999", DirectLanContentRange{0, 0, std::nullopt}},  // length unreadable
      {"bytes 10-5/100", std::nullopt},
      {"bytes 0-99/100 ", std::nullopt},
      {" bytes 0-99/100", std::nullopt},
      {"Bytes 0-99/100", std::nullopt},
      {"bytes=0-99/100", std::nullopt},
      {"bytes  0-99/100", std::nullopt},
      {"bytes -5/100", std::nullopt},
      {"bytes +0-99/100", std::nullopt},
      {"bytes 0-99/", std::nullopt},
      {"bytes 0-99/**", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes 0 - 99/100", std::nullopt},
      {"bytes 0-99/1x", std::nullopt},
      {"bytes 99999999999999999999-99999999999999999999/5", std::nullopt},  // positions unreadable
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectLanContentRange::parse(c.value), c.expected) << '"' << c.value << '"';
}

// Through parse, a star and an overflowing total look the same, since both leave the total empty.
// The scan keeps them apart: 9223372036854775808 is one above the 64-bit maximum, so total is
// empty while totalIsUnknown stays false. One less is the largest total that is still read.
TEST(DirectLanContentRange, ScanTellsAnUnknownLengthFromAnUnreadableOne) {
  const auto star = DirectLanContentRange::scan("bytes 1-2/*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->totalIsUnknown);
  const auto huge = DirectLanContentRange::scan("bytes 1-2/9223372036854775808");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->totalIsUnknown);
  EXPECT_FALSE(huge->total);
  EXPECT_EQ(DirectLanContentRange::scan("bytes 1-2/9223372036854775807")->total, INT64_MAX);
}

// The written text is compared whole, so key order is pinned and an absent optional must leave out
// its key instead of writing null. Reading is looser: null counts as absent and unknown keys are
// skipped, but version and itemID must be present, and a version given as a string is refused.
TEST(DirectLanPartialDownloadMetadata, RoundTripsAndReadsLeniently) {
  const auto& format = DirectLanPartialDownloadMetadata::jsonFormat();
  const DirectLanPartialDownloadMetadata full{2, "item-1", "hash-1", "\"e1\""};
  EXPECT_EQ(JsonWriter::write(encodeJson(full, format), format),
            R"({"version":2,"itemID":"item-1","versionTag":"hash-1","etag":"\"e1\""})");
  const DirectLanPartialDownloadMetadata bare{2, "item-1", std::nullopt, std::nullopt};
  EXPECT_EQ(JsonWriter::write(encodeJson(bare, format), format), R"({"version":2,"itemID":"item-1"})");

  const auto decode = [&](const char* text) {
    const JsonValue root = JsonParser::parse(text);
    return JsonReader(root, format).get<DirectLanPartialDownloadMetadata>();
  };
  EXPECT_EQ(decode(R"({"version":2,"itemID":"item-1","versionTag":null,"etag":null,"other":[1]})"), bare);
  EXPECT_THROW(decode(R"({"itemID":"item-1"})"), JsonError);
  EXPECT_THROW(decode(R"({"version":"2","itemID":"item-1"})"), JsonError);
  EXPECT_THROW(decode(R"({"version":2})"), JsonError);
}

// Version, item ID and content tag must all agree. The etag takes no part in the match: the item
// carries none to compare it with.
TEST(DirectLanPartialDownloadMetadata, MatchesOnlyTheSameItemAndContentVersion) {
  const auto item = fileItem(100);
  struct Case {
    const char* name;
    DirectLanPartialDownloadMetadata metadata;
    bool matches;
  };
  const Case cases[] = {
      {"same", {2, "item-1", "hash-1", "e"}, true},
      {"version 1", {1, "item-1", "hash-1", "e"}, false},
      {"other item", {2, "item-2", "hash-1", "e"}, false},
      {"other tag", {2, "item-1", "hash-2", "e"}, false},
      {"tag missing", {2, "item-1", std::nullopt, "e"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.metadata.matches(item), c.matches) << c.name;
  // A tag missing on one side only is a mismatch, as the table shows, but two absent tags are
  // equal. The folder item has its hash removed to reach that case.
  const DirectLanPartialDownloadMetadata untagged{2, "item-1", std::nullopt, std::nullopt};
  auto folderItem = item;
  folderItem.kind = ItemKind::folder;
  folderItem.contentHash.reset();
  EXPECT_TRUE(untagged.matches(folderItem));  // both tags absent
}

// Gives each test its own folder with a "contents" directory for the destination. The folder
// member must stay declared before destination, whose initializer uses it; members are initialized
// in declaration order.
struct PartialFixture {
  TemporaryFolder folder;
  std::filesystem::path destination = folder.folder("contents") / "item-1.bin";

  DirectLanPartialDownloadState state(std::int64_t itemSize = 100) {
    return DirectLanPartialDownloadState::forDestination(fileItem(itemSize), destination);
  }
  // The temporary stream closes at the end of the statement, so the JSON is on disk before the
  // caller's next step reads it.
  void writeMetadata(const DirectLanPartialDownloadState& s, const std::string& json) {
    std::ofstream(s.metadataURL) << json;
  }
};

// The suffixes are appended to the whole file name, so ".bin" stays in place. Both files share the
// destination's directory, and a new state starts at offset 0 with no validator.
TEST(DirectLanPartialDownloadState, NamesItsFilesBesideTheDestination) {
  PartialFixture fixture;
  const auto s = fixture.state();
  EXPECT_EQ(s.partialURL.filename(), "item-1.bin.part");
  EXPECT_EQ(s.metadataURL.filename(), "item-1.bin.part.meta");
  EXPECT_EQ(s.partialURL.parent_path(), fixture.destination.parent_path());
  EXPECT_EQ(s.resumeOffset, 0);
  EXPECT_FALSE(s.validator);
}

// A partial is adopted only when it holds at least one byte and is shorter than the item: 40 of
// 100 resumes at 40, while 100 or 120 of 100 starts over. An item size of 0 means unknown, so the
// upper bound falls away and 120 bytes are kept.
TEST(DirectLanPartialDownloadState, AdoptsOrResetsAnEarlierPartial) {
  struct Case {
    const char* name;
    std::int64_t itemSize;
    std::optional<std::string> partial;   // absent: no partial file
    std::optional<std::string> metadata;  // absent: no metadata file
    std::optional<std::string> validatorBefore;
    std::int64_t expectedOffset;
    std::optional<std::string> expectedValidator;
  };
  const std::string part40(40, 'x');
  // Metadata that is missing or cannot be read does not condemn the partial, and the validator
  // held in memory survives. Metadata that reads well but names another version, item or content
  // tag does: the offset returns to 0 and the validator is dropped. When the metadata matches, its
  // etag replaces the validator, and without an etag the old one stays.
  const Case cases[] = {
      {"no partial", 100, std::nullopt, std::nullopt, "old", 0, std::nullopt},
      {"empty partial", 100, "", std::nullopt, "old", 0, std::nullopt},
      {"as long as the item", 100, std::string(100, 'x'), std::nullopt, std::nullopt, 0, std::nullopt},
      {"longer than the item", 100, std::string(120, 'x'), std::nullopt, std::nullopt, 0, std::nullopt},
      {"item of unknown size", 0, std::string(120, 'x'), std::nullopt, std::nullopt, 120, std::nullopt},
      {"no metadata: no If-Range", 100, part40, std::nullopt, std::nullopt, 40, std::nullopt},
      {"unreadable metadata keeps the validator", 100, part40, "{not json", "old", 40, "old"},
      {"metadata with etag", 100, part40, R"({"version":2,"itemID":"item-1","versionTag":"hash-1","etag":"e2"})",
       "old", 40, "e2"},
      {"metadata without etag", 100, part40, R"({"version":2,"itemID":"item-1","versionTag":"hash-1"})", "old", 40,
       "old"},
      {"version 1", 100, part40, R"({"version":1,"itemID":"item-1","versionTag":"hash-1","etag":"e2"})", "old", 0,
       std::nullopt},
      {"foreign item", 100, part40, R"({"version":2,"itemID":"item-9","versionTag":"hash-1","etag":"e2"})", "old", 0,
       std::nullopt},
      {"content changed", 100, part40, R"({"version":2,"itemID":"item-1","versionTag":"hash-0","etag":"e2"})", "old",
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    PartialFixture fixture;
    auto s = fixture.state(c.itemSize);
    // Set by hand before adopting, so that the outcome tells a validator that was kept ("old")
    // from one that was cleared or replaced ("e2").
    s.validator = c.validatorBefore;
    if (c.partial) std::ofstream(s.partialURL) << *c.partial;
    if (c.metadata) fixture.writeMetadata(s, *c.metadata);
    s.adoptExistingPartial();
    EXPECT_EQ(s.resumeOffset, c.expectedOffset) << c.name;
    EXPECT_EQ(s.validator, c.expectedValidator) << c.name;
    // In this table a kept partial has a positive offset, so the offset alone tells whether the
    // files should remain. The metadata file is checked only where the case wrote one, and it
    // shares the partial's fate, even when its text is unreadable.
    const bool kept = c.expectedOffset > 0;
    EXPECT_EQ(std::filesystem::exists(s.partialURL), kept) << c.name;
    if (c.metadata) {
      EXPECT_EQ(std::filesystem::exists(s.metadataURL), kept) << c.name;
    }
  }
}

TEST(DirectLanPartialDownloadState, NeverAdoptsOrWritesThroughASymbolicLink) {
  PartialFixture fixture;
  auto s = fixture.state();
  // The target is 40 bytes long, a length that would be adopted for a 100-byte item. The refusal
  // therefore comes from the link and not from the size.
  const auto outside = fixture.folder.write("outside", std::string(40, 'o'));
  std::filesystem::create_symlink(outside, s.partialURL);
  s.adoptExistingPartial();
  EXPECT_EQ(s.resumeOffset, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(s.partialURL));

  // Adopting removed the first link, so a second one is needed to test writing. Even an empty
  // write at offset 0 would cut the file it opens to nothing, so the unchanged 40 bytes of the
  // target show that the link was not followed.
  std::filesystem::create_symlink(outside, s.partialURL);
  EXPECT_THROW(s.write(ByteView(), 0), std::system_error);
  EXPECT_EQ(readFile(outside), std::string(40, 'o'));
}

// An absent or empty validator changes neither memory nor disk. A real one is stored in both, and
// the file is written again when the tag differs or the file has gone.
TEST(DirectLanPartialDownloadState, RecordsANewValidatorOnce) {
  PartialFixture fixture;
  auto s = fixture.state();
  s.recordValidator(std::nullopt);
  s.recordValidator(std::string());
  EXPECT_FALSE(s.validator);
  EXPECT_FALSE(std::filesystem::exists(s.metadataURL));

  s.recordValidator("\"e1\"");
  EXPECT_EQ(s.validator, "\"e1\"");
  EXPECT_EQ(readFile(s.metadataURL), R"({"version":2,"itemID":"item-1","versionTag":"hash-1","etag":"\"e1\""})");
  struct stat first {};
  ASSERT_EQ(::stat(s.metadataURL.c_str(), &first), 0);
  // The mask drops the file type bits and leaves the permissions, which must let only the owner
  // read and write.
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  s.recordValidator("\"e1\"");  // same tag, file present: not rewritten (the atomic write would change the inode)
  struct stat second {};
  ASSERT_EQ(::stat(s.metadataURL.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  // An equal tag in memory is not enough to skip the write. With the file gone, a later adoption
  // would find no etag, so recording the same tag must create it again.
  std::filesystem::remove(s.metadataURL);
  s.recordValidator("\"e1\"");
  EXPECT_TRUE(std::filesystem::exists(s.metadataURL));

  s.recordValidator("\"e2\"");
  EXPECT_NE(readFile(s.metadataURL).find("e2"), std::string::npos);
}

// Failing to save the metadata must not stop a download. The call returns without throwing and the
// validator remains usable in memory.
TEST(DirectLanPartialDownloadState, RecordingSurvivesAnUnwritableFolder) {
  PartialFixture fixture;
  auto s = fixture.state();
  s.metadataURL = fixture.folder / "missing-folder" / "x.meta";
  s.recordValidator("e1");
  EXPECT_EQ(s.validator, "e1");
}

TEST(DirectLanPartialDownloadState, OpensCutAtTheOffsetAndWritesThere) {
  PartialFixture fixture;
  auto s = fixture.state();
  const std::string original(500, 'a');
  // Opening cuts the 500-byte file at the offset before anything is written: 0 leaves it empty and
  // 200 leaves the first 200 bytes. Stale bytes beyond the resume point would otherwise end up in
  // the result.
  for (const std::int64_t offset : {0, 200}) {
    std::ofstream(s.partialURL, std::ios::trunc) << original;
    {
      // The inner block ends the descriptor's life before the file is read back.
      const FileDescriptor file = s.openForWriting(offset);
      ASSERT_TRUE(file.valid());
    }
    EXPECT_EQ(readFile(s.partialURL), original.substr(0, static_cast<std::size_t>(offset))) << offset;
  }

  std::filesystem::remove(s.partialURL);
  const std::string text = "hello";
  s.write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
  EXPECT_EQ(s.resumeOffset, 5);
  // Writing "hel" at offset 2 keeps "he" and gives "hehel". The resume offset becomes start plus
  // length, 2 + 3 = 5, and is not added to the earlier 5.
  s.write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), 3), 2);
  EXPECT_EQ(s.resumeOffset, 5);
  EXPECT_EQ(readFile(s.partialURL), "hehel");

  s.partialURL = fixture.folder / "missing-folder" / "x.part";
  // The missing parent directory makes the open fail. The offset must stay at 5 and not move to
  // the requested 7, because no byte was stored.
  EXPECT_THROW(s.write(ByteView(), 7), std::system_error);
  EXPECT_EQ(s.resumeOffset, 5);
}

TEST(DirectLanPartialDownloadState, ResetDeletesBothFilesAndIgnoresMissingOnes) {
  PartialFixture fixture;
  auto s = fixture.state();
  s.reset();  // nothing there
  std::ofstream(s.partialURL) << "abc";
  s.recordValidator("e1");
  // The partial was written around the state, so its offset is set by hand to give the reset
  // something to clear.
  s.resumeOffset = 3;
  s.reset();
  EXPECT_FALSE(std::filesystem::exists(s.partialURL));
  EXPECT_FALSE(std::filesystem::exists(s.metadataURL));
  EXPECT_EQ(s.resumeOffset, 0);
  EXPECT_FALSE(s.validator);
}

}  // namespace direct_lan_partial_download_state_test
}  // namespace kestrova
