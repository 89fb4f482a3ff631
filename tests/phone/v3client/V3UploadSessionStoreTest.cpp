/*
 * Tests how upload bytes are read and hashed, and how the state of a half-done upload is kept on
 * disk. The first fixture writes a byte pattern to a file and checks that a memory source and a
 * file source return the same slices, and that hashing either one equals hashing the bytes in one
 * go. The second fixture sets a store over a folder that does not exist yet and a fake clock,
 * saves records through it, and then inspects the files themselves for name, content, expiry and
 * the handling of files that hold something else.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "phone/v3client/V3DataUploadSource.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3FileUploadSessionStore.h"
#include "phone/v3client/V3FileUploadSource.h"
#include "phone/v3client/V3UploadHashing.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/time/Clock.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace v3_upload_session_store_test {

Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  // Because 7 is odd, the values repeat only after 256 bytes (index 0 gives 3, 36 gives 255, 37
  // wraps to 6), so a slice that starts a few bytes off does not compare equal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
  return bytes;
}

std::string sha256Of(const Bytes& bytes) {
  const auto digest = Sha256::hash(ByteView(bytes));
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

struct UploadSources : ::testing::Test {
  testing::TemporaryFolder folder;

  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = folder / name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the path is handed out. Opening without append empties an existing file, which lets a test
    // write the same name again.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

TEST_F(UploadSources, ReadsAreClampedToTheBytesAndAFileKeepsItsOpeningSize) {
  const Bytes bytes = patterned(10);
  const V3DataUploadSource data(bytes);
  const V3FileUploadSource file(write("ten", bytes));
  struct Case {
    std::int64_t offset;
    std::int64_t count;
    std::size_t from;
    std::size_t to;
  };
  // Offset 8 with count 5 would end at 13, so it is cut to bytes 8 and 9. Offset 12 lies past the
  // end and yields an empty result, written here as 10 to 10 so that the iterators below stay
  // within the bytes.
  const Case cases[] = {{0, 10, 0, 10}, {4, 3, 4, 7}, {8, 5, 8, 10}, {10, 1, 10, 10}, {12, 3, 10, 10}, {2, 0, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
    const Bytes expected(bytes.begin() + static_cast<std::ptrdiff_t>(c.from), bytes.begin() + static_cast<std::ptrdiff_t>(c.to));
    EXPECT_EQ(data.read(c.offset, c.count), expected);
    EXPECT_EQ(file.read(c.offset, c.count), expected);
  }
  // A negative offset is moved to 0 while the count stays whole: -3 with count 2 gives bytes 0 and
  // 1. A negative count gives nothing.
  EXPECT_EQ(data.read(-3, 2), Bytes(bytes.begin(), bytes.begin() + 2));
  EXPECT_EQ(data.read(3, -1), Bytes{});

  // Growing the file after opening changes nothing of the size.
  write("ten", patterned(20));
  EXPECT_EQ(file.size(), 10);
  // A missing file is reported by the constructor, not by the first read.
  EXPECT_THROW(V3FileUploadSource(folder / "missing"), std::system_error);
}

TEST_F(UploadSources, TheHashCoversTheWholeSourceAcrossSlicesAndRefusesOneThatShrank) {
  // The sizes are nothing, exactly 1 MiB, one byte more, and a length that is no multiple of 1
  // MiB, so that a short or empty last slice is covered too.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1'048'576}, std::size_t{1'048'577}, std::size_t{2'500'000}}) {
    SCOPED_TRACE(size);
    const Bytes bytes = patterned(size);
    EXPECT_EQ(V3UploadHashing::sha256Hex(V3DataUploadSource(bytes)), sha256Of(bytes));
    EXPECT_EQ(V3UploadHashing::sha256Hex(V3FileUploadSource(write("f", bytes))), sha256Of(bytes));
  }
  const auto path = write("shrinks", patterned(3'000'000));
  const V3FileUploadSource source(path);
  // The source was made while the file had 3,000,000 bytes. With half of them gone, the hash has
  // to fail rather than return a digest of the shorter content.
  ASSERT_EQ(::truncate(path.c_str(), 1'500'000), 0);
  try {
    V3UploadHashing::sha256Hex(source);
    FAIL() << "a shrunken file was hashed";
  } catch (const V3EngineError& error) {
    EXPECT_EQ(error.errorCase(), V3EngineError::Case::uploadSourceChanged);
  }
}

struct FileSessionStore : ::testing::Test {
  testing::TemporaryFolder folder;
  FakeClock clock;
  std::filesystem::path directory = folder / "sessions" / "v3";
  // Members are initialised in declaration order: the directory needs the folder, and the store
  // needs the directory, so they must stay in this order. The callback reads the fixture's clock,
  // which keeps the store's idea of now equal to the one the tests use for their records.
  V3FileUploadSessionStore store{directory, [this] { return clock.now(); }};

  V3UploadSessionState record(const std::string& key, Date updatedAt) const {
    // The upload ID takes the first seven characters of the key, so "replace:item-1" gives
    // "u-replace".
    return V3UploadSessionState{.key = key,
                                .uploadID = "u-" + key.substr(0, 7),
                                .size = 1'300'000,
                                .contentHash = std::string(64, 'c'),
                                .chunkSize = 524'288,
                                .receivedBytes = 524'288,
                                .updatedAt = updatedAt};
  }
};

TEST_F(FileSessionStore, EachKeyHasItsOwnFileNamedByItsDigest) {
  const std::string replaceKey = "replace:item-1";
  const std::string createKey = "create:folder-1/item-1";
  EXPECT_EQ(store.fileFor(replaceKey), store.fileFor(replaceKey));
  EXPECT_NE(store.fileFor(replaceKey), store.fileFor(createKey));
  const auto digest = Sha256::hash(std::string_view(replaceKey));
  // Only the first 20 of the 32 digest bytes go into the name, as 40 hex digits. A key may contain
  // a slash, as the create key does, and hashing keeps it out of the path.
  EXPECT_EQ(store.fileFor(replaceKey), directory / ("v3-" + Hex::encode(ByteView(digest.data(), 20)) + ".json"));

  // The folder appears with the first save; records come back whole and are kept apart.
  EXPECT_FALSE(std::filesystem::exists(directory));
  store.save(record(replaceKey, clock.now()));
  store.save(record(createKey, clock.now()));
  EXPECT_EQ(store.load(replaceKey), record(replaceKey, clock.now()));
  EXPECT_EQ(store.load(createKey), record(createKey, clock.now()));
  // The exact text is pinned: keys in alphabetical order, no spaces, and the date in UTC to the
  // second. A change to any of these alters the stored format.
  EXPECT_EQ(WholeFile::read(store.fileFor(replaceKey)),
            "{\"chunkSize\":524288,\"contentHash\":\"" + std::string(64, 'c') +
                "\",\"key\":\"replace:item-1\",\"receivedBytes\":524288,\"size\":1300000,"
                "\"updatedAt\":\"2023-11-14T22:13:20Z\",\"uploadID\":\"u-replace\"}");
  store.remove(replaceKey);
  EXPECT_FALSE(store.load(replaceKey));
  EXPECT_TRUE(store.load(createKey));
  store.remove(replaceKey);  // a missing file is no failure
}

TEST_F(FileSessionStore, ARecordLivesJustUnderOneDay) {
  struct Case {
    std::int64_t ageSeconds;
    bool returned;
  };
  // One day is 86,400 seconds, and a record of exactly that age has already expired; 86,399 is the
  // last age returned.
  const Case cases[] = {{86'399, true}, {86'400, false}, {-3'600, true}};  // a future date counts as new
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageSeconds);
    const std::string key = "replace:aged";
    // Subtracting a negative age puts the date ahead, so -3,600 stamps the record one hour in the
    // future.
    store.save(record(key, clock.now() - std::chrono::seconds(c.ageSeconds)));
    EXPECT_EQ(store.load(key).has_value(), c.returned);
    // Loading an expired record also deletes its file, so this check must come after the load.
    EXPECT_EQ(std::filesystem::exists(store.fileFor(key)), c.returned);
  }
}

TEST_F(FileSessionStore, AFileThatIsNotThisKeysRecordIsNeitherReturnedNorRemoved) {
  const std::string key = "replace:mine";
  std::filesystem::create_directories(directory);
  // Another key's record under this key's name, as two keys sharing 20 digest bytes would leave.
  store.save(record("replace:theirs", clock.now()));
  // The file now has the name for one key and the content of another. The load has to compare the
  // key inside the record, since the name alone would match.
  std::filesystem::rename(store.fileFor("replace:theirs"), store.fileFor(key));
  EXPECT_FALSE(store.load(key));
  EXPECT_TRUE(std::filesystem::exists(store.fileFor(key)));

  std::ofstream(store.fileFor(key)) << "not a record";
  EXPECT_FALSE(store.load(key));
  EXPECT_TRUE(std::filesystem::exists(store.fileFor(key)));
  // A file that cannot be read does not block its key: the next save replaces it.
  store.save(record(key, clock.now()));
  EXPECT_EQ(store.load(key), record(key, clock.now()));
}

}  // namespace v3_upload_session_store_test
}  // namespace kestrova
