#include <gtest/gtest.h>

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

}  // namespace menu_bar_agent_lock_check_test
}  // namespace kestrova
