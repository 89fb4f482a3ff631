#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "agent/runtime/AgentRootReturnWatch.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_root_return_watch_test {

namespace fs = std::filesystem;

TEST(AgentRootReturnWatch, HoldsAgainWhenANamedFolderIsBackAndForgetsIt) {
  testing::TemporaryFolder home;
  std::atomic<int> held{0};
  AgentRootReturnWatch watch([&] { ++held; }, std::chrono::milliseconds(10));
  const std::string a = (home / "a").string(), b = (home / "b").string();
  watch.lookFor(a);  // named before the start: looked at once it runs
  ASSERT_TRUE(watch.start());
  watch.lookFor(b);
  watch.lookFor(a);  // named twice: one wait

  fs::create_directories(home / "a");
  ASSERT_TRUE(testing::eventually([&] { return held == 1; }));
  EXPECT_EQ(watch.awaited(), std::vector<std::string>{b});

  fs::create_directories(home / "b");
  ASSERT_TRUE(testing::eventually([&] { return held == 2; }));
  EXPECT_TRUE(watch.awaited().empty());

  watch.lookFor(a);  // found swapped while its folder is there: held again at the next look
  ASSERT_TRUE(testing::eventually([&] { return held == 3; }));

  watch.stop();
  watch.lookFor(b);  // recorded, unheeded
  EXPECT_EQ(watch.awaited(), std::vector<std::string>{b});
  EXPECT_EQ(held, 3);
}

}  // namespace agent_root_return_watch_test
}  // namespace kestrova
