/*
 * Checks the request and response spools, which buffer bodies in memory and then in files, and the
 * directory object they share. The directory counts the file bytes of its spools together and
 * refuses growth that would break the size cap or the free space reserve; a refused piece must
 * leave the counts as they were. SpoolFixture replaces the measurement of the volume with a number
 * the test sets, and counts how often it is asked for. Everything runs on the test's own thread,
 * so results can be read straight after a call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "core/relay/DirectRelayFrame.h"
#include "core/relay/DirectRelayOriginBridgeError.h"
#include "core/relay/DirectRelayRequestSpool.h"
#include "core/relay/DirectRelayResponseSpool.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_spool_test {

using testing::TemporaryFolder;
using SpoolError = DirectRelaySpoolError;

constexpr std::int64_t MiB = 1'048'576;

// A spool directory in a test folder whose volume reports `freeBytes` (plenty unless a test says).
struct SpoolFixture {
  // The measuring function captures this, so a fixture must stay where it was built and not be
  // copied or moved.
  explicit SpoolFixture(DirectRelaySpoolLimits limits = {})
      : directory(std::make_shared<DirectRelaySpoolDirectory>(state.path(), limits,
                                                              [this](const std::filesystem::path&) {
                                                                ++measurements;
                                                                return std::optional<std::int64_t>(freeBytes.load());
                                                              })) {}

  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(directory->path())) return found;
    for (const auto& entry : std::filesystem::directory_iterator(directory->path())) found.push_back(entry.path());
    return found;
  }

  TemporaryFolder state;
  std::atomic<std::int64_t> freeBytes{std::int64_t{1} << 40};
  std::atomic<int> measurements{0};
  // Declared last, so that the folder and the two counters its measuring function uses exist
  // before it and outlive it.
  std::shared_ptr<DirectRelaySpoolDirectory> directory;
};

// Byte i is start + 7i modulo 256, so start 50 gives 50, 57, 64. As 7 is odd, 256 neighbouring
// bytes all differ, and lost, repeated or swapped bytes show in a comparison.
Bytes pattern(std::size_t size, std::uint8_t start = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
  return bytes;
}

// The prefix is tested first, so substr() is not reached with a name too short for it. The whole
// rest of the name has to parse as a UUID.
bool isSpoolFileName(const std::filesystem::path& file, const std::string& prefix) {
  const std::string name = file.filename().string();
  return name.starts_with(prefix) && Uuid::fromString(name.substr(prefix.size())).has_value();
}

// lstat() reports on a symbolic link itself instead of its target. The mask removes the file type
// bits and keeps the permission bits.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(DirectRelayRequestSpool, KeepsOneMebibyteInMemoryAndMovesTheNextByteToAFile) {
  SpoolFixture fixture;
  DirectRelayRequestSpool empty(fixture.directory);
  // A spool that received nothing finishes as NoBody, which differs from an empty byte string.
  EXPECT_EQ(empty.finish(), DirectRelayRequestSpool::Body(DirectRelayRequestSpool::NoBody{}));

  const Bytes body = pattern(MiB + 1);
  DirectRelayRequestSpool inMemory(fixture.directory);
  // MiB - 10 and 10 bytes add up to exactly 1 MiB, the most that stays in memory. The body is one
  // byte longer, hence the end() - 1 below.
  inMemory.append(ByteView(body).first(MiB - 10));
  inMemory.append(ByteView(body).subspan(MiB - 10, 10));
  EXPECT_EQ(inMemory.finish(), DirectRelayRequestSpool::Body(Bytes(body.begin(), body.end() - 1)));
  EXPECT_TRUE(fixture.files().empty());

  DirectRelayRequestSpool onDisk(fixture.directory);
  onDisk.append(ByteView(body).first(MiB));
  // This single byte moves the whole body: the file must hold the first MiB as well, and the
  // directory counts all MiB + 1 bytes.
  onDisk.append(ByteView(body).subspan(MiB));
  const auto finished = onDisk.finish();
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(finished));
  const auto& file = std::get<std::filesystem::path>(finished);
  EXPECT_TRUE(isSpoolFileName(file, "upload-")) << file;
  EXPECT_EQ(file.parent_path(), fixture.state / "kestrova-relay-spool");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(WholeFile::read(file), textOf(body));
  EXPECT_EQ(fixture.directory->fileBytes(), MiB + 1);

  onDisk.cleanup();
  // A second cleanup() must change nothing, in particular not subtract the file's bytes from the
  // directory's count again. The spool's own byteCount() still tells how much it received.
  onDisk.cleanup();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(onDisk.byteCount(), MiB + 1);
  EXPECT_EQ(fixture.directory->fileBytes(), 0);
}

// Writes a real file of 1 GiB to the test folder, as 1024 pieces of 1 MiB. The limit is inclusive,
// and the byte past it is refused with the bridge's error, not with a spool error.
TEST(DirectRelayRequestSpool, AcceptsExactlyOneGibibyte) {
  SpoolFixture fixture;
  DirectRelayRequestSpool spool(fixture.directory);
  const Bytes frame(MiB, 'g');
  for (int i = 0; i < 1024; ++i) spool.append(frame);
  EXPECT_EQ(spool.byteCount(), DirectRelayRequestSpool::maxBodyBytes);
  try {
    spool.append(Bytes(1, 'x'));
    ADD_FAILURE() << "a byte past 1 GiB was accepted";
  } catch (const DirectRelayOriginBridgeError& error) {
    EXPECT_EQ(error, DirectRelayOriginBridgeError::invalidResponse());
  }
  // The refused byte was not counted.
  EXPECT_EQ(spool.byteCount(), DirectRelayRequestSpool::maxBodyBytes);
  spool.cleanup();
  EXPECT_TRUE(fixture.files().empty());
}

TEST(DirectRelayResponseSpool, OverflowsToAFileAndKeepsUsingItUntilDrained) {
  SpoolFixture fixture;
  DirectRelayResponseSpool spool(fixture.directory);
  const std::int64_t limit = DirectRelayResponseSpool::defaultMemoryLimit;
  // The two pieces fill the memory exactly, and the empty piece at the limit must not open a file.
  spool.append(pattern(static_cast<std::size_t>(limit - 100)));
  spool.append(pattern(100, 1));
  spool.append(Bytes());
  EXPECT_FALSE(spool.hasFile());
  EXPECT_EQ(spool.memoryBytes(), limit);

  spool.append(Bytes{42});
  ASSERT_TRUE(spool.hasFile());
  const auto file = spool.filePath();
  EXPECT_TRUE(isSpoolFileName(file, "response-")) << file;
  EXPECT_EQ(modeOf(file), 0600u);

  // With the memory emptied, new pieces still queue behind the file's byte.
  EXPECT_EQ(spool.take(static_cast<std::size_t>(limit)).size(), static_cast<std::size_t>(limit));
  // Memory has room again, but 42 still waits in the file. Putting 43 and 44 into memory would let
  // them overtake it, so they go to the file too.
  spool.append(Bytes{43, 44});
  EXPECT_EQ(spool.memoryBytes(), 0);
  // Asks for more than there is and gets the three bytes left. Draining the file deletes it and
  // returns its bytes to the directory.
  EXPECT_EQ(spool.take(10), (Bytes{42, 43, 44}));
  EXPECT_FALSE(spool.hasFile());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(fixture.directory->fileBytes(), 0);

  // With the file gone, new pieces go to memory again.
  spool.append(Bytes{45});
  EXPECT_FALSE(spool.hasFile());
  EXPECT_EQ(spool.memoryBytes(), 1);
}

TEST(DirectRelayResponseSpool, GivesBytesBackOldestFirst) {
  SpoolFixture fixture;
  DirectRelayResponseSpool spool(fixture.directory, 10);
  const Bytes memory = pattern(10, 1);
  const Bytes file = pattern(100, 50);
  spool.append(memory);
  spool.append(file);
  ASSERT_TRUE(spool.hasFile());

  Bytes expected = memory;
  expected.insert(expected.end(), file.begin(), file.begin() + 40);
  // Takes the 10 bytes in memory and the first 40 of the file in one call, which leaves 60 for the
  // next take.
  EXPECT_EQ(spool.take(50), expected);
  EXPECT_TRUE(spool.hasFile());
  EXPECT_EQ(spool.take(100), Bytes(file.begin() + 40, file.end()));
  EXPECT_FALSE(spool.hasFile());
  EXPECT_TRUE(fixture.files().empty());

  DirectRelayResponseSpool split(fixture.directory);
  split.append(Bytes{1, 2, 3, 4, 5});
  split.append(Bytes{6});
  // Cuts a piece in the middle: 4 and 5 remain from the first one and 6 from the second, so three
  // bytes are still in memory.
  EXPECT_EQ(split.take(3), (Bytes{1, 2, 3}));
  EXPECT_EQ(split.memoryBytes(), 3);
  EXPECT_EQ(split.take(2), (Bytes{4, 5}));
  EXPECT_EQ(split.take(9), (Bytes{6}));
  EXPECT_EQ(split.waitingBytes(), 0);
}

TEST(DirectRelayResponseSpool, ClearDeletesTheFile) {
  SpoolFixture fixture;
  DirectRelayResponseSpool spool(fixture.directory, 4);
  spool.append(pattern(3));
  // The first 3 bytes fit the limit of 4, but 30 more do not, so clear() has both memory and a
  // file to empty.
  spool.append(pattern(30));
  ASSERT_EQ(fixture.files().size(), 1u);
  spool.clear();
  EXPECT_EQ(spool.waitingBytes(), 0);
  EXPECT_TRUE(fixture.files().empty());
  EXPECT_EQ(fixture.directory->fileBytes(), 0);
}

// takeFramed() gives the bytes take() gives, behind room for a frame header, whether it hands a
// block over whole or gathers across blocks, a partly taken block and the file; and blocks given
// back by recycle() carry later bytes unharmed. Each step appends a piece (positive) or takes at
// most that many bytes (negative), on a spool taking framed and on its twin taking plain.
TEST(DirectRelayResponseSpool, TakesFramesAsTakeDoesBehindHeaderRoom) {
  struct Case {
    const char* name;
    std::int64_t memoryLimit;
    std::vector<std::int64_t> steps;
  };
  // Some takes find nothing: in the credit-limited row, MiB + 100 less 1000 is under 1 MiB, so the
  // first full take empties the spool and the second gets no bytes, which must still give a frame
  // of header room alone. The last row appends 2 MiB against a limit of 1.5 MiB, which brings in
  // the file.
  const Case cases[] = {
      {"short answer", DirectRelayResponseSpool::defaultMemoryLimit, {55, -MiB}},
      {"whole blocks", DirectRelayResponseSpool::defaultMemoryLimit,
       {MiB / 4, MiB / 4, MiB / 4, MiB / 4, MiB / 4, MiB / 2, -MiB, MiB, -MiB, -MiB, MiB, -MiB}},
      {"after a credit-limited take", DirectRelayResponseSpool::defaultMemoryLimit,
       {MiB + 100, -1000, -MiB, -MiB, 3 * MiB, -300, -MiB, -MiB, -MiB, -MiB}},
      {"memory then file", MiB + MiB / 2, {MiB, MiB, -300 * 1024, -MiB, MiB, -MiB, -MiB}},
  };
  for (const auto& c : cases) {
    SpoolFixture fixture;
    DirectRelayResponseSpool framedSpool(fixture.directory, c.memoryLimit);
    DirectRelayResponseSpool plainSpool(fixture.directory, c.memoryLimit);
    std::uint8_t next = 0;
    for (const std::int64_t step : c.steps) {
      if (step > 0) {
        // Each piece starts its pattern one higher, so bytes left over in a recycled block would
        // not match the new ones.
        const Bytes piece = pattern(static_cast<std::size_t>(step), next++);
        framedSpool.append(piece);
        plainSpool.append(piece);
        continue;
      }
      Bytes framed = framedSpool.takeFramed(static_cast<std::size_t>(-step));
      const Bytes plain = plainSpool.take(static_cast<std::size_t>(-step));
      ASSERT_EQ(framed.size(), DirectRelayFrame::headerBytes + plain.size()) << c.name;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), framed.begin() + DirectRelayFrame::headerBytes)) << c.name;
      EXPECT_EQ(framedSpool.waitingBytes(), plainSpool.waitingBytes()) << c.name;
      EXPECT_EQ(framedSpool.memoryBytes(), plainSpool.memoryBytes()) << c.name;
      // Comes last because it gives the buffer away. Later pieces may then be stored in it, which
      // the following steps compare with the twin.
      framedSpool.recycle(std::move(framed));
    }
    EXPECT_EQ(framedSpool.waitingBytes(), 0) << c.name;
  }
}

TEST(DirectRelaySpoolDirectory, CapsTheSpoolFilesOfAllStreamsTogether) {
  SpoolFixture fixture(DirectRelaySpoolLimits{.maxOpenStreamsPerConnection = 2, .maxSpoolFileBytes = 100});
  // A memory limit of 0 sends each byte straight to a file, so the sums below are file bytes.
  DirectRelayResponseSpool first(fixture.directory, 0);
  DirectRelayResponseSpool second(fixture.directory, 0);
  first.append(pattern(60));
  EXPECT_EQ(fixture.directory->refusalForNewStream(1), std::nullopt);
  // 60 + 40 reaches the cap of 100 exactly and is accepted; one byte more is refused.
  second.append(pattern(40));
  try {
    second.append(pattern(1));
    ADD_FAILURE() << "the spool grew past its cap";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::spoolFull);
    EXPECT_EQ(error.message(), "Relay spool files reached their limit of 100 bytes");
  }
  EXPECT_EQ(second.waitingBytes(), 40);
  // The argument is the number of streams already open. With the files at their cap, even the
  // first new stream is refused.
  EXPECT_EQ(fixture.directory->refusalForNewStream(0), SpoolError::spoolFull(100));

  // Draining the first spool frees 60 bytes, so one open stream allows another, while two meet the
  // limit of 2.
  EXPECT_EQ(first.take(60).size(), 60u);
  EXPECT_EQ(fixture.directory->refusalForNewStream(1), std::nullopt);
  EXPECT_EQ(fixture.directory->refusalForNewStream(2), SpoolError::tooManyStreams(2));

  // The request side counts against the same cap.
  DirectRelayRequestSpool upload(fixture.directory);
  // The body needs a file of MiB + 1 bytes against a cap of 100. Nothing of the piece may be kept,
  // so the count stays at 0.
  EXPECT_THROW(upload.append(pattern(MiB + 1)), SpoolError);
  EXPECT_EQ(upload.byteCount(), 0);
}

TEST(DirectRelaySpoolDirectory, KeepsTheFreeSpaceReserve) {
  SpoolFixture fixture;
  const std::int64_t reserve = fixture.directory->limits().freeSpaceReserveBytes;
  EXPECT_EQ(reserve, 256 * MiB);
  fixture.freeBytes = reserve + 10;
  DirectRelayResponseSpool spool(fixture.directory, 0);
  // Uses the 10 bytes above the reserve to the last one, which is still allowed.
  spool.append(pattern(10));
  try {
    // It takes 11 bytes to be refused: the fixture's figure does not shrink as files grow, so a
    // fresh measurement still shows 10 bytes above the reserve.
    spool.append(pattern(11));
    ADD_FAILURE() << "the reserve was used";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::freeSpaceLow);
  }
  EXPECT_EQ(fixture.directory->fileBytes(), 10);
  EXPECT_EQ(fixture.directory->refusalForNewStream(0), std::nullopt);
  fixture.freeBytes = reserve - 1;
  EXPECT_EQ(fixture.directory->refusalForNewStream(0), SpoolError::freeSpaceLow(reserve));
}

TEST(DirectRelaySpoolDirectory, MeasuresTheVolumeOncePerGrainAndAfreshBeforeRefusing) {
  SpoolFixture fixture;
  const std::int64_t reserve = fixture.directory->limits().freeSpaceReserveBytes;
  DirectRelayResponseSpool spool(fixture.directory, 0);
  const Bytes piece = pattern(MiB);
  // Writes 32 MiB with plenty of space, so a new measurement is due only when a grain has been
  // used up.
  for (int appended = 0; appended < 32; ++appended) spool.append(piece);
  EXPECT_EQ(fixture.measurements.load(), 32 * MiB / DirectRelaySpoolDirectory::freeSpaceCheckGrain);

  // Within the grain the last figure, less what was reserved since, decides...
  fixture.measurements = 0;
  fixture.freeBytes = reserve + 3 * MiB;
  // The first piece measures 3 MiB above the reserve and the three use up that estimate, so one
  // measurement serves them all.
  for (int appended = 0; appended < 3; ++appended) spool.append(piece);
  EXPECT_EQ(fixture.measurements.load(), 1);
  // ...and a piece it would refuse is measured afresh: here the volume had room after all.
  spool.append(piece);
  EXPECT_EQ(fixture.measurements.load(), 2);
  // Others fill the volume: noticed at the latest when the estimate runs out, and then refused.
  fixture.freeBytes = reserve + MiB - 1;
  spool.append(piece);
  spool.append(piece);
  EXPECT_EQ(fixture.measurements.load(), 2);
  // The estimate is now 0, so the volume is measured again: one byte less than this piece needs is
  // free above the reserve.
  EXPECT_THROW(spool.append(piece), SpoolError);
  EXPECT_EQ(fixture.measurements.load(), 3);
}

TEST(DirectRelaySpoolDirectory, RefusesAFolderThatIsNotSafelyOurs) {
  // Prepares the spool's path before the directory object first uses it. modeAfter is read only
  // for rows that are not refused.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& spool, const std::filesystem::path& elsewhere)> plant;
    bool refused;
    mode_t modeAfter;
  };
  const Case cases[] = {
      {"a symbolic link to a folder", [](auto& spool, auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, spool); }, true, 0},
      {"a file", [](auto& spool, auto&) { std::ofstream(spool) << "x"; }, true, 0},
      {"writable by others", [](auto& spool, auto&) { std::filesystem::create_directory(spool); ::chmod(spool.c_str(), 0777); }, true, 0},
      {"another user's",
       [](auto& spool, auto&) {
         std::filesystem::create_directory(spool);
         // Only root can give a folder away. For other users the folder stays their own, so the
         // row then expects it to be accepted and narrowed to 0700. A failed ASSERT_EQ leaves just
         // this lambda, not the test.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0, 0700},
      {"readable by others", [](auto& spool, auto&) { std::filesystem::create_directory(spool); ::chmod(spool.c_str(), 0755); }, false, 0700},
  };
  for (const auto& c : cases) {
    SpoolFixture fixture;
    const auto elsewhere = fixture.state.folder("elsewhere");
    c.plant(fixture.directory->path(), elsewhere);
    DirectRelayResponseSpool spool(fixture.directory, 0);
    if (c.refused) {
      try {
        // With no memory allowed, the first 5 bytes need a file at once, which brings the check of
        // the folder forward to this call.
        spool.append(pattern(5));
        ADD_FAILURE() << c.name;
      } catch (const SpoolError& error) {
        EXPECT_EQ(error.errorCase(), SpoolError::Case::unsafeFolder) << c.name;
      }
      // For the symbolic link this shows that no file was written through it into the target
      // folder.
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.name;
    } else {
      spool.append(pattern(5));
      // Rights for others to read are taken away and the folder is used, unlike rights to write,
      // which have it refused.
      EXPECT_EQ(modeOf(fixture.directory->path()), c.modeAfter) << c.name;
    }
  }
}

}  // namespace direct_relay_spool_test
}  // namespace kestrova
