#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/menubar/MenuBarServiceControl.h"
#include "agent/runtime/AgentStateLock.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace menu_bar_agent_lock_check_test {

// The tray asks whether an agent runs every half second, and again on its main thread; an agent
// starting at any instant of those checks still takes the state folder's lock, and the checks see
// it once it has. Each start waits for a check made since the last, so every start meets checks.
TEST(MenuBarAgentLockCheck, AnAgentStartingBesideTheChecksTakesTheLock) {
  testing::TemporaryFolder home;
  const AgentSetupPaths paths{home / "support", home.path(), home / "logs"};
  const auto state = paths.support / "Agent";
  const MenuBarServiceControl control = MenuBarServiceControl::live();

  std::atomic<bool> done = false;
  std::atomic<long> checks = 0;
  std::atomic<long> sawThisProcess = 0;
  std::thread checker([&] {
    while (!done) {
      if (control.runningAgent(paths) == ::getpid()) ++sawThisProcess;
      ++checks;
    }
  });
  int refused = 0;
  std::string refusal;
  for (int start = 0; start < 500; ++start) {
    const long before = checks;
    ASSERT_TRUE(testing::eventually([&] { return checks > before; }));
    try {
      const AgentStateLock lock = AgentStateLock::take(state);
      const long seen = sawThisProcess;
      ASSERT_TRUE(testing::eventually([&] { return sawThisProcess > seen; })) << "start " << start;
    } catch (const std::runtime_error& error) {
      ++refused;
      refusal = error.what();
    }
  }
  done = true;
  checker.join();
  EXPECT_EQ(refused, 0) << refusal;
  EXPECT_EQ(control.runningAgent(paths), std::nullopt);
}

// An agent killed after the tray found it and before it began to watch it has still ended: the
// watch says so at once instead of taking it for no agent at all.
TEST(MenuBarAgentLockCheck, AnAgentThatEndedBeforeItsWatchBeganIsToldAsEnded) {
  testing::TemporaryFolder home;
  const AgentSetupPaths paths{home / "support", home.path(), home / "logs"};
  const MenuBarServiceControl control = MenuBarServiceControl::live();
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    const AgentStateLock lock = AgentStateLock::take(paths.support / "Agent");
    for (;;) ::pause();
  }
  ASSERT_TRUE(testing::eventually([&] { return control.runningAgent(paths) == agent; }));
  ::kill(agent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(control.awaitAgentEnd(paths, agent, std::stop_token{}).has_value());
}

}  // namespace menu_bar_agent_lock_check_test
}  // namespace kestrova
