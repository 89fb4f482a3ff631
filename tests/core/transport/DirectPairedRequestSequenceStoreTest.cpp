/*
 * Checks how request numbers are drawn per device, from a counter file where one can be used and
 * from memory where it cannot. The first test calls the static file increment directly, and the
 * later ones go through a store, which turns its folder and a device ID into a file path. Tests
 * that touch files work in a fresh temporary folder, so the expected numbers start from a known
 * state. The fork test draws from two processes at once and collects the numbers through pipes.
 * The last test covers the memory sequence alone.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>

#include "PairedTestSupport.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/Eventually.h"

namespace kestrova {
namespace direct_paired_request_sequence_store_test {

using namespace paired_test;
using Store = DirectPairedRequestSequenceStore;

const DeviceID phone{"phone-1"};

TEST(DirectPairedRequestSequenceStore, IncrementsTheStoredNumber) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;  // nothing: no file yet
    std::uint64_t issued;
  };
  // Text that is not a plain number counts as 0, so 1 is issued. The largest value also goes to 1
  // rather than 0. In the last row the first 32 bytes hold 31 spaces and the "4" of "41", so 4 is
  // read and 5 issued.
  const Case cases[] = {
      {"no file", std::nullopt, 1},
      {"a number", "41\n", 42},
      {"spaces and line ends around it", " \t41 \r\n", 42},
      {"an empty file", "", 1},
      {"letters", "forty-one\n", 1},
      {"text on a second line within 32 bytes", "41\nx\n", 1},
      {"the largest value wraps to 1", std::to_string(std::numeric_limits<std::uint64_t>::max()) + "\n", 1},
      {"digits past the first 32 bytes are not read", std::string(31, ' ') + "41\n", 5},
  };
  TemporaryFolder folder;
  const auto file = folder / "counters" / "device.sequence";
  for (const auto& testCase : cases) {
    // Clears the previous row's file. In the first row neither the file nor its folder exists, so
    // the increment has to create both.
    std::filesystem::remove(file);
    if (testCase.stored) {
      std::filesystem::create_directories(file.parent_path());
      writeFile(file, *testCase.stored);
    }
    EXPECT_EQ(Store::incrementCounterFile(file), testCase.issued) << testCase.label;
    // The whole content is compared, so digits left over from a longer old value would show: after
    // the 20-digit maximum the file must be just "1" and a line end.
    EXPECT_EQ(readFile(file), std::to_string(testCase.issued) + "\n") << testCase.label;
    // The mode is checked only where the increment itself created the file; in the other rows
    // writeFile did.
    if (!testCase.stored) {
      EXPECT_EQ(permissionsOf(file), 0600);
    }
  }
}

TEST(DirectPairedRequestSequenceStore, KeepsOneCounterFilePerDevice) {
  TemporaryFolder folder;
  Store store(folder / "KestrovaPairedRequestSequences");
  const auto phoneFile = *store.counterFileURL(phone);
  // The name is the hex SHA-256 of the ID, so its length and characters do not depend on what the
  // ID contains.
  EXPECT_EQ(phoneFile.filename().string(), Hex::encode(Sha256::hash("phone-1")) + ".sequence");

  EXPECT_EQ(store.nextSequenceNumber(phone), 1u);
  EXPECT_EQ(store.nextSequenceNumber(phone), 2u);
  EXPECT_EQ(store.nextSequenceNumber(DeviceID("phone-2")), 1u);
  EXPECT_EQ(readFile(phoneFile), "2\n");
  // Another object (another launch) goes on from the file.
  EXPECT_EQ(Store(folder / "KestrovaPairedRequestSequences").nextSequenceNumber(phone), 3u);
}

TEST(DirectPairedRequestSequenceStore, FallsBackToMemoryWhenTheFileCannotBeUsed) {
  Store memoryOnly(std::nullopt);
  EXPECT_FALSE(memoryOnly.counterFileURL(phone));
  EXPECT_EQ(memoryOnly.nextSequenceNumber(phone), 1u);
  EXPECT_EQ(memoryOnly.nextSequenceNumber(phone), 2u);
  EXPECT_EQ(memoryOnly.nextSequenceNumber(DeviceID("phone-2")), 1u);
  // Memory counts belong to one store object, so a new one starts at 1 again, unlike the file case
  // above.
  EXPECT_EQ(Store(std::nullopt).nextSequenceNumber(phone), 1u);

  // The folder's place is taken by a file: each call tries the file, then uses memory.
  TemporaryFolder folder;
  writeFile(folder / "blocked", "");
  Store blocked(folder / "blocked" / "KestrovaPairedRequestSequences");
  // The static increment reports the failure by throwing, while nextSequenceNumber on the same
  // path answers from memory.
  EXPECT_THROW(Store::incrementCounterFile(*blocked.counterFileURL(phone)), std::system_error);
  EXPECT_EQ(blocked.nextSequenceNumber(phone), 1u);
  EXPECT_EQ(blocked.nextSequenceNumber(phone), 2u);

  // A counter file reached through a link is refused rather than followed.
  const auto linked = folder / "linked";
  std::filesystem::create_directories(linked);
  writeFile(folder / "target", "41\n");
  Store store(linked);
  // The link sits exactly where the store looks for its counter. Had it been followed, the number
  // would be 42 and the target rewritten.
  std::filesystem::create_symlink(folder / "target", *store.counterFileURL(phone));
  EXPECT_EQ(store.nextSequenceNumber(phone), 1u);
  EXPECT_EQ(readFile(folder / "target"), "41\n");
}

TEST(DirectPairedRequestSequenceStore, TwoProcessesNeverDrawTheSameNumber) {
  TemporaryFolder folder;
  const auto directory = folder / "KestrovaPairedRequestSequences";
  constexpr int perProcess = 150;
  constexpr int processes = 2;

  struct Child {
    pid_t pid = -1;
    int output = -1;
  };
  std::vector<Child> children;
  for (int index = 0; index < processes; ++index) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeEnds[0]);
      // Built after the fork, so the two stores share nothing but the folder and can only agree
      // through the file.
      Store store(directory);
      for (int draw = 0; draw < perProcess; ++draw) {
        const std::uint64_t number = store.nextSequenceNumber(phone);
        // _exit ends the child without running destructors or exit handlers copied from the
        // parent. Code 2 reaches the status check below.
        if (::write(pipeEnds[1], &number, sizeof number) != sizeof number) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    // The parent has dropped its write end before the next fork, so once this child exits the
    // reader sees end of file.
    children.push_back({pid, pipeEnds[0]});
  }

  // Read both children with one deadline; a child that hangs is killed rather than waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A multiset keeps duplicates, which a set would hide, and yields the numbers in rising order
  // for the final comparison.
  std::multiset<std::uint64_t> numbers;
  for (auto& child : children) {
    std::uint64_t number = 0;
    std::size_t have = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{child.output, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      // A read may return part of a number: after 5 bytes, the next one asks for 3 and stores them
      // at offset 5.
      const ssize_t count = ::read(child.output, reinterpret_cast<char*>(&number) + have, sizeof number - have);
      if (count <= 0) break;
      have += static_cast<std::size_t>(count);
      if (have == sizeof number) {
        numbers.insert(number);
        have = 0;
      }
    }
    ::close(child.output);
  }
  for (const auto& child : children) {
    int status = 0;
    pid_t ended = 0;
    const auto timeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With WNOHANG, 0 means the child is still running; its pid or an error ends the wait.
    testing::eventually([&] { return (ended = ::waitpid(child.pid, &status, WNOHANG)) != 0; }, timeLeft);
    if (ended == 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      ADD_FAILURE() << "a child did not finish in time";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }

  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(processes * perProcess));
  std::uint64_t expected = 1;
  for (const std::uint64_t number : numbers) EXPECT_EQ(number, expected++);  // 1...300, each once
}

// The constructor takes the number before the first one issued, and each device counts from it
// separately: 10 gives 11, even for a second device asked later.
TEST(DirectPairedRequestInMemorySequence, StartsEveryDeviceAfterItsStartingValue) {
  DirectPairedRequestInMemorySequence sequence(10);
  EXPECT_EQ(sequence.nextSequenceNumber(phone), 11u);
  EXPECT_EQ(sequence.nextSequenceNumber(phone), 12u);
  EXPECT_EQ(sequence.nextSequenceNumber(DeviceID("phone-2")), 11u);
}

}  // namespace direct_paired_request_sequence_store_test
}  // namespace kestrova
