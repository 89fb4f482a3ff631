#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/menubar/MenuBarViewModelFixture.h"

namespace kestrova {
namespace menu_bar_view_model_long_wait_test {

using namespace std::chrono_literals;
using testing::MenuBarViewModelTest;

// Every long wait of the tray's own at once, more of them than the tray keeps workers for: the
// polling loop's pause, the agent's watch, a shown pairing code's follow-up and Start Sharing
// waiting for an agent that does not answer yet. The user's refresh still runs to its end.
TEST_F(MenuBarViewModelTest, ARefreshRunsWhileEveryLongWaitWaits) {
  dependencies_.workerCount = 4;
  sleeper_->gate();
  api_->status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  api_->invite_ = [](const std::vector<std::string>&) {
    AgentPairingIssuedInvitation issued;
    issued.inviteID = "inv";
    issued.type = "kestrova-pairing-v2";
    issued.payload = "kestrova-pairing-v2:inv";
    issued.expiresAt = dates::fromWholeSeconds(1'800'000'600);
    return issued;
  };
  startedAgentAnswers_ = false;
  std::atomic<bool> watching = false;
  // The started agent holds its state folder from the start on (one that held it before would be
  // told instead of starting a second).
  const auto installed = std::make_shared<std::atomic<bool>>(false);
  dependencies_.service.install = [installed, install = dependencies_.service.install](const AgentSetupPaths& paths,
                                                                                     const AgentSetupOptions& options) {
    install(paths, options);
    *installed = true;
  };
  dependencies_.service.runningAgent = [installed](const AgentSetupPaths&) {
    return *installed ? std::optional<int>(4242) : std::nullopt;
  };
  dependencies_.service.awaitAgentEnd = [&watching](const AgentSetupPaths&, int, std::stop_token stop) {
    watching = true;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return std::optional<MenuBarServiceControl::AgentExit>();
  };

  model().startPolling(10s);
  auto pairing = model().requestPairingPayload(1500ms);
  auto starting = model().installAgent();
  // The polling loop, the pairing code's follow-up and the start each wait in a pause; the watch
  // waits for the agent's end.
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() >= 3 && watching; }))
      << "pauses begun: " << sleeper_->started() << ", watching: " << watching;
  EXPECT_EQ(log_.count("install"), 1u);

  wait(model().refresh());
  EXPECT_TRUE(model().isInstallingAgent());
}

}  // namespace menu_bar_view_model_long_wait_test
}  // namespace kestrova
