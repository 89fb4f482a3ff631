#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/pairing/AgentLocalOverviewPayload.h"
#include "platform/json/Json.h"
#include "support/Eventually.h"
#include "support/ImmutableFiles.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace agent_unwritable_state_folder_test {

std::optional<std::string> indexErrorOf(const testing::HTTPAnswer& answer) {
  if (answer.status != 200) return std::nullopt;
  return Json::decode<AgentLocalOverviewPayload>(answer.body, JsonFormat{}).indexError;
}

// The state folder stops taking writes under a running agent (made immutable, as chattr +i does):
// the index's next write is refused, which the overview reports, every route still answers, and a
// stop still ends the agent cleanly.
TEST(AgentUnwritableStateFolder, RefusedIndexWritesAreReportedAndTheAgentStaysUp) {
  testing::RunningAgent agent;
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const auto state = agent.stateFolder();
  const auto served = agent.home().folder("Served");
  std::ofstream(served / "before.txt") << "b";
  // The index has written (its log exists) and settled.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(state / "index.sqlite-wal"); },
                                  std::chrono::seconds(60)))
      << agent.log();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  testing::ImmutableFiles frozen(state);
  if (!frozen.made()) GTEST_SKIP() << frozen.problem();
  for (int file = 0; file < 20; ++file) std::ofstream(served / ("after-" + std::to_string(file) + ".txt")) << "a";

  std::optional<std::string> indexError;
  ASSERT_TRUE(testing::eventually(
      [&] {
        indexError = indexErrorOf(agent.local("GET", "/kestrova/local/overview"));
        return indexError.has_value() || !agent.running();
      },
      std::chrono::seconds(60)))
      << agent.log();
  ASSERT_TRUE(agent.running()) << agent.log();
  ASSERT_TRUE(indexError.has_value());
  EXPECT_TRUE(indexError->starts_with("could not write the index: ")) << *indexError;
  // A route that must write answers with its error, and the agent is still there afterwards.
  EXPECT_NE(agent.local("POST", "/kestrova/local/pairing/invite").status, 0) << agent.log();
  EXPECT_EQ(agent.local("GET", "/kestrova/local/overview").status, 200) << agent.log();

  const int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.log();
}

}  // namespace agent_unwritable_state_folder_test
}  // namespace kestrova
