#include "agent/runtime/AgentStateLock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_state_lock_test {

using testing::AgentProcess;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

std::string readIfThere(const fs::path& file) { return WholeFile::readIfExists(file).value_or(""); }

// The agent on `state`, serving `served` with the LAN API on ports of its own.
std::vector<std::string> agentArguments(const fs::path& state, const fs::path& served, const fs::path& tokenFile) {
  return {KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", state.string(), "--root", served.string(),
          "--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port",
          std::to_string(testing::freeLoopbackPort()), "--lan-api-token-file", tokenFile.string(),
          "--heartbeat-interval", "3600"};
}

// A second agent on a state folder in use exits at once, naming the folder and the running agent;
// an agent killed outright leaves no lock behind, so the next one starts.
TEST(AgentStateLock, ASecondAgentOnTheSameStateFolderExitsNamingTheFirst) {
  TemporaryFolder home;
  const auto served = home.folder("served");
  home.write("served/a.txt", "a");
  const auto state = home / "state";
  const auto tokenFile = home.write("token", "secret-token\n", 0600);

  AgentProcess first(agentArguments(state, served, tokenFile), home / "first.log");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(state / "status.json"); }, std::chrono::seconds(120)))
      << readIfThere(home / "first.log");

  const auto secondLog = home / "second.log";
  AgentProcess second(agentArguments(state, served, tokenFile), secondLog);
  ASSERT_TRUE(second.started());
  const bool ended = testing::eventually([&] { return !second.running(); }, std::chrono::seconds(60));
  const int status = second.stop(SIGTERM);
  EXPECT_TRUE(ended) << "a second agent ran on the same state folder\n" << readIfThere(secondLog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string said = readIfThere(secondLog);
  EXPECT_NE(said.find("KestrovaAgent error: another agent (pid " + std::to_string(first.pid()) +
                      ") is already running on the state folder " + state.string() + "\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(first.running()) << readIfThere(home / "first.log");

  // Killed with no chance to tidy up: the kernel let go of the lock with the process.
  first.stop(SIGKILL);
  const auto thirdLog = home / "third.log";
  fs::remove(state / "status.json");
  AgentProcess third(agentArguments(state, served, tokenFile), thirdLog);
  ASSERT_TRUE(third.started());
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(state / "status.json"); }, std::chrono::seconds(120)))
      << readIfThere(thirdLog);
  EXPECT_TRUE(third.running()) << readIfThere(thirdLog);
  const int thirdStatus = third.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(thirdStatus) && WEXITSTATUS(thirdStatus) == 0) << thirdStatus << "\n" << readIfThere(thirdLog);
}

// In one process as across processes: the second taker is refused while the first holds it, and
// takes it once the first is dropped.
TEST(AgentStateLock, HeldUntilDropped) {
  TemporaryFolder home;
  const auto state = home / "nested" / "state";
  EXPECT_EQ(AgentStateLock::holder(state), std::nullopt);  // no lock file yet
  {
    const AgentStateLock held = AgentStateLock::take(state);
    EXPECT_EQ(AgentStateLock::holder(state), ::getpid());
    EXPECT_EQ(readIfThere(state / AgentStateLock::fileName), std::to_string(::getpid()) + "\n");
    try {
      AgentStateLock::take(state);
      ADD_FAILURE() << "taken twice";
    } catch (const std::runtime_error& refused) {
      EXPECT_EQ(std::string(refused.what()), "another agent (pid " + std::to_string(::getpid()) +
                                                 ") is already running on the state folder " + state.string());
    }
  }
  // The file still names this process, which is alive but has let go of it.
  EXPECT_EQ(readIfThere(state / AgentStateLock::fileName), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(AgentStateLock::holder(state), std::nullopt);
  EXPECT_NO_THROW(AgentStateLock::take(state));
}

}  // namespace agent_state_lock_test
}  // namespace kestrova
