// The installed program: a whole copy of the running executable replaced only by another whole
// copy, even when the copying process is killed midway.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/setup/AgentInstalledProgram.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_installed_program_test {

using namespace std::chrono_literals;

std::string pattern(char seed, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>(seed + index % 251);
  return bytes;
}

ino_t inodeOf(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(AgentInstalledProgram, CopiesExecutablyAndOnlyWhenTheBytesDiffer) {
  testing::TemporaryFolder home;
  const AgentSetupPaths paths{home / "data" / "Kestrova", home.path(), home / "state"};
  const auto program = AgentInstalledProgram::pathFor(paths);
  EXPECT_EQ(program, home / "data" / "Kestrova" / "bin" / "KestrovaAgent");
  const auto first = home.write("first", pattern('a', 200'000));
  const auto second = home.write("second", pattern('b', 200'000));  // same size, other bytes

  EXPECT_TRUE(AgentInstalledProgram::copy(first, program));
  EXPECT_EQ(WholeFile::read(program), WholeFile::read(first));
  EXPECT_EQ(std::filesystem::status(program).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));

  const ino_t installed = inodeOf(program);
  EXPECT_FALSE(AgentInstalledProgram::copy(first, program));  // the same bytes: left as it is
  EXPECT_EQ(inodeOf(program), installed);

  EXPECT_TRUE(AgentInstalledProgram::copy(second, program));
  EXPECT_EQ(WholeFile::read(program), WholeFile::read(second));
  EXPECT_NE(inodeOf(program), installed);  // a new file renamed over it, never written in place

  // The running executable itself, as the tray installs it.
  EXPECT_EQ(AgentInstalledProgram::install(paths), program);
  EXPECT_EQ(WholeFile::read(program), WholeFile::read("/proc/self/exe"));
}

// A child copies two programs over each other until it is killed at some point of a copy; the
// installed program is always one of the two, whole.
TEST(AgentInstalledProgram, AKilledCopyLeavesTheEarlierWholeProgram) {
  testing::TemporaryFolder home;
  const auto first = home.write("first", pattern('a', 3'000'000));
  const auto second = home.write("second", pattern('b', 3'100'000));
  const auto program = home / "bin" / "KestrovaAgent";
  const std::string firstBytes = WholeFile::read(first);
  const std::string secondBytes = WholeFile::read(second);
  for (const auto delay : {1ms, 7ms, 23ms, 61ms}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = 0;; ++round) AgentInstalledProgram::copy(round % 2 == 0 ? first : second, program);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    if (std::filesystem::exists(program)) {
      const std::string installed = WholeFile::read(program);
      EXPECT_TRUE(installed == firstBytes || installed == secondBytes) << "a torn copy of " << installed.size() << " bytes";
    }
    // The next install goes through whatever the crash left in the folder.
    AgentInstalledProgram::copy(first, program);
    EXPECT_EQ(WholeFile::read(program), firstBytes);
  }
}

}  // namespace agent_installed_program_test
}  // namespace kestrova
