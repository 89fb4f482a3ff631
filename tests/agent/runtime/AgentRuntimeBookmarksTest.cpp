// The bookmarks a runtime resolves its roots through are held by every look that uses them: a look
// left on a disk that does not answer ends long after the runtime that started it (and the process's
// main(), at exit), and calls into them then.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/runtime/RuntimeTestSupport.h"
#include "platform/encoding/Base64.h"
#include "support/Eventually.h"

namespace kestrova {
namespace agent_runtime_bookmarks_test {

using testing::RuntimeHarness;

// Bookmarks whose resolving waits while the test's gate is shut, and which tell through the gate
// whether they were destroyed with a look still calling into them.
class HeldUpBookmarks final : public AgentRootBookmarks {
 public:
  struct Gate {
    std::atomic<bool> shut{true};
    std::atomic<int> looksWaiting{0};
    std::atomic<bool> destroyedMidLook{false};
    std::atomic<bool> accessStartedAfterTheWait{false};
  };
  explicit HeldUpBookmarks(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~HeldUpBookmarks() override {
    if (looksUnderWay_ > 0) gate_->destroyedMidLook = true;
  }

  Bytes create(const std::string& folderPath) override { return bytesOf(folderPath); }
  Resolution resolve(ByteView bookmark) override {
    ++looksUnderWay_;
    ++gate_->looksWaiting;
    while (gate_->shut) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --gate_->looksWaiting;
    return Resolution{textOf(bookmark), false};
  }
  bool startAccessing(const std::string&) override {
    gate_->accessStartedAfterTheWait = true;
    --looksUnderWay_;
    return true;
  }

 private:
  const std::shared_ptr<Gate> gate_;
  std::atomic<int> looksUnderWay_{0};
};

TEST(AgentRuntimeBookmarks, ALookLeftOnAHungDiskKeepsTheBookmarksPastTheRuntime) {
  const auto gate = std::make_shared<HeldUpBookmarks::Gate>();
  auto bookmarks = std::make_shared<HeldUpBookmarks>(gate);
  const std::weak_ptr<HeldUpBookmarks> watched = bookmarks;
  RuntimeHarness harness;
  const std::string folder = (harness.home / "bookmarked").string();
  std::filesystem::create_directories(folder);
  harness.home.write("support/roots.json", "{\"roots\": [{\"path\": \"" + folder +
                                               "\", \"securityScopedBookmarkDataBase64\": \"" +
                                               Base64::encode(bytesOf(folder)) + "\"}]}");
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) { environment.bookmarks = std::move(bookmarks); };
  harness.runtime().tick(false, std::nullopt, false);
  ASSERT_GE(gate->looksWaiting, 1) << "no look waited for the disk";

  // The runtime ends while its look still waits; only the look holds the bookmarks now.
  harness.dropRuntime();
  ASSERT_FALSE(watched.expired()) << "the bookmarks went while a look was calling into them";

  gate->shut = false;
  EXPECT_TRUE(testing::eventually([&] { return watched.expired(); })) << "the look never let the bookmarks go";
  EXPECT_TRUE(gate->accessStartedAfterTheWait);
  EXPECT_FALSE(gate->destroyedMidLook);
}

}  // namespace agent_runtime_bookmarks_test
}  // namespace kestrova
