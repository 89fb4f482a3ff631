// The view model against the agent's own executable (HTTPS on 127.0.0.1, local control, the LAN
// token, a device registry and the roots file the tray edits): a folder added by the tray is
// served, and a phone pairs from the invitation the tray shows and is disconnected again.

#include <gtest/gtest.h>

#include <thread>

#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarTestPrinting.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "agent/server/LanTLSTestSupport.h"
#include "phone/pairing/DirectPairingClient.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/time/Clock.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"

namespace kestrova {
namespace menu_bar_view_model_end_to_end_test {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

// The desktop is not part of these tests.
class NoDesktop final : public MenuBarSystemActions {
 public:
  MenuBarLoginItemStatus setLaunchAtLogin(bool) override { return MenuBarLoginItemStatus::unavailable; }
  // Fails instead of answering, so no public address from outside gets into these tests.
  std::string fetchPublicIPv4() override { throw std::runtime_error("offline"); }
  MenuBarLoginItemStatus loginItemStatus() override { return MenuBarLoginItemStatus::unavailable; }
  bool openLogDirectory(const std::filesystem::path&) override { return true; }
  // Does nothing, so a restart requested through the desktop leaves the spawned agent running.
  void restartAgent(const std::string&) override {}
  void openLoginItemSettings() override {}
};

class MenuBarViewModelEndToEnd : public ::testing::Test {
 protected:
  // Order matters here: the certificate, password and token files must exist and the ports be
  // chosen before the agent starts, because its arguments name them. The model comes last and is
  // polled until the agent answers.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << identity_.errors();
    // Hashes the certificate's DER bytes; the agent receives the result in hex as its certificate
    // fingerprint.
    const auto pinned = Sha256::hash(WholeFile::read(identity_.path("cert.der")));
    const auto passwordFile = home_.write("p12.password", testing::TLSTestIdentity::password, 0600);
    home_.write("support/lan-api-token", "lan-e2e-token\n", 0600);
    // Chosen up front because the agent's arguments and the tray's environment must name the same
    // port.
    httpPort_ = testing::freeLoopbackPort();
    const auto httpsPort = testing::freeLoopbackPort();
    // The snapshot refresh is served only without the folder index; the loopback listener is
    // offered to the phone because the machine's own names may not resolve here.
    const std::vector<std::string> arguments = {
        KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", (home_ / "support" / "Agent").string(), "--roots-file",
        (home_ / "support" / "roots.json").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
        "--lan-api-port", std::to_string(httpPort_), "--lan-api-https-port", std::to_string(httpsPort),
        "--lan-api-token-file", (home_ / "support" / "lan-api-token").string(), "--lan-api-tls-identity-p12",
        identity_.path("identity.p12"), "--lan-api-tls-identity-password-file", passwordFile.string(),
        "--lan-api-tls-certificate-sha256", Hex::encode(ByteView(pinned.data(), pinned.size())),
        "--lan-api-device-registry", (home_ / "support" / "paired-devices.json").string(), "--lan-api-mac-device-id",
        "mac-e2e", "--lan-api-allow-bearer", "--disable-lazy-index", "--lan-api-public-endpoint",
        "https://127.0.0.1:" + std::to_string(httpsPort)};
    agent_ = std::make_unique<testing::AgentProcess>(arguments, home_ / "agent.log");
    ASSERT_TRUE(agent_->started());

    // The tray is told only the support folder and the port. The folder must be the one that holds
    // the agent's roots.json and token file, or the two sides would work on different files.
    const MenuBarConfiguration::Environment environment = {
        {"KESTROVA_MENU_BAR_SUPPORT_DIR", (home_ / "support").string()},
        {"KESTROVA_MENU_BAR_PORT", std::to_string(httpPort_)}};
    MenuBarViewModel::Dependencies dependencies;
    dependencies.configuration = MenuBarConfiguration::fromEnvironment(environment, home_.path().string());
    dependencies.api = std::make_shared<MenuBarAgentClient>(dependencies.configuration, std::make_shared<BlockingHTTPClient>());
    dependencies.system = std::make_shared<NoDesktop>();
    // The model gets a plain pointer, so the executor has to outlive it.
    dependencies.mainExecutor = &executor_;
    dependencies.sleeper = std::make_shared<BootClockMenuBarSleeper>();
    // The agent is a child process of the test, not an installed service, so the service reports
    // itself unavailable and its install and restart do nothing.
    dependencies.service.state = [] { return AgentService::State::unavailable; };
    dependencies.service.install = [](const AgentSetupPaths&, const AgentSetupOptions&) {};
    dependencies.service.restart = [] {};
    dependencies.now = [] { return SystemClock::shared().now(); };
    // The tray finds no LAN addresses of its own; the phone depends on the public endpoint given
    // to the agent above.
    dependencies.lanIPv4 = [] { return std::vector<std::string>{}; };
    dependencies.setupPaths = [this] { return AgentSetupPaths{home_ / "support", home_.path(), home_ / "logs"}; };
    model_ = std::make_unique<MenuBarViewModel>(std::move(dependencies));

    // A started process may not be listening yet, so refreshing is repeated until a status
    // arrives. On failure the model's state and the agent's log are printed.
    ASSERT_TRUE(testing::eventually(
        [&] {
          wait(model_->refresh());
          if (model_->status()) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        30s))
        << model_->state().title() << ": " << model_->state().detail(SystemClock::shared().now()).value_or("") << "\n"
        << testing::readFile(home_ / "agent.log");
  }

  // The model goes first, while the executor and the agent still exist; work it had already posted
  // is then run off the queue.
  void TearDown() override {
    model_.reset();
    executor_.runPending();
  }

  // The model's changes run on this thread through the executor, so simply blocking on the future
  // could wait for work that only this thread can do. Pumping goes on until the future is ready,
  // and get() then passes on the result or rethrows the failure.
  template <class Result>
  Result wait(std::future<Result> operation) {
    EXPECT_TRUE(executor_.runUntil([&] { return operation.wait_for(0s) == std::future_status::ready; }, 60s));
    return operation.get();
  }

  std::vector<std::string> rowPaths() const {
    std::vector<std::string> paths;
    for (const auto& row : model_->roots()) paths.push_back(row.path);
    return paths;
  }

  // Members are destroyed in reverse order: the model before the executor it points to, and the
  // agent before the folder that holds its files.
  TemporaryFolder home_;
  testing::TLSTestIdentity identity_;
  std::uint16_t httpPort_ = 0;
  std::unique_ptr<testing::AgentProcess> agent_;
  ManualMenuBarExecutor executor_;
  std::unique_ptr<MenuBarViewModel> model_;
};

TEST_F(MenuBarViewModelEndToEnd, AnAddedFolderIsServedAndARemovedOneIsNot) {
  const auto photos = home_.folder("Photos");
  home_.write("Photos/beach.jpg", "jpeg bytes");
  wait(model_->addFolder(photos, std::nullopt, 2s, 5));
  ASSERT_TRUE(model_->notice());
  EXPECT_FALSE(model_->notice()->isError) << model_->notice()->message;
  // The roots file stores the path without a trailing slash, while the agent's row below ends in
  // one.
  EXPECT_EQ(SelectedRoots::read(home_ / "support" / "roots.json").roots.at(0).path, photos.string());
  // The agent took the rescan, so its rows already name the folder.
  EXPECT_EQ(model_->notice()->message, "Added “Photos”.");
  EXPECT_EQ(rowPaths(), std::vector<std::string>{photos.string() + "/"}) << testing::readFile(home_ / "agent.log");
  ASSERT_EQ(model_->roots().size(), 1u);
  EXPECT_TRUE(model_->roots()[0].accessible);

  wait(model_->removeFolder(model_->roots()[0]));
  EXPECT_EQ(model_->notice(), (MenuBarNotice{"Stopped sharing “Photos”. Nothing on your computer was deleted.", false}));
  // The notice comes when the removal is done, but the agent may go on listing the folder for a
  // while, so the rows are polled.
  EXPECT_TRUE(testing::eventually(
      [&] {
        wait(model_->refresh());
        return model_->roots().empty();
      },
      30s));
  // Removing a folder ends its sharing only; the files stay on disk.
  EXPECT_TRUE(std::filesystem::exists(photos / "beach.jpg"));
}

TEST_F(MenuBarViewModelEndToEnd, APhonePairsFromTheShownInvitationAndIsDisconnected) {
  wait(model_->requestPairingPayload(100ms));
  // Points into the model's own pairing value. It may be read only until the executor is pumped
  // again, since the move to Paired replaces the invitation.
  const auto* shown = std::get_if<MenuBarPairingState::Invite>(&model_->pairing().value);
  ASSERT_NE(shown, nullptr) << model_->pairing().value.index();

  const DirectPairingClient phone(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  // Generated once, outside the retry loop, so every attempt presents the same key along with the
  // same device ID.
  const auto phoneKey = P256PrivateKey::generate();
  // The HTTPS listener may come up a moment after the plain one that answered the tray.
  std::string lastProblem;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // Only pairing errors are retried, with the latest kept for the failure message; any other
        // exception fails the test at once.
        try {
          phone.pair(shown->payload, DeviceID("phone-e2e"), "Ada's iPhone", PlatformKind::iPhone,
                     phoneKey.rawRepresentation());
          return true;
        } catch (const DirectPairingClientError& error) {
          lastProblem = error.what();
          std::this_thread::sleep_for(100ms);
          return false;
        }
      },
      30s))
      << lastProblem << "\n" << testing::readFile(home_ / "agent.log");

  // No refresh is requested here: pumping alone must let the model notice that the phone has
  // paired.
  ASSERT_TRUE(executor_.runUntil([&] { return model_->pairing() == MenuBarPairingState{MenuBarPairingState::Paired{"Ada's iPhone"}}; },
                                 30s))
      << model_->pairing().value.index();
  // The device list may arrive after the Paired state, so it gets a wait of its own.
  ASSERT_TRUE(executor_.runUntil([&] { return model_->devices().size() == 1; }, 10s));
  EXPECT_EQ(model_->devices()[0].deviceID, "phone-e2e");
  EXPECT_EQ(model_->devices()[0].displayName, "Ada's iPhone");

  wait(model_->revokeDevice(model_->devices()[0]));
  EXPECT_EQ(model_->notice(), (MenuBarNotice{"Disconnected “Ada's iPhone”.", false}));
  // Checked without polling: the list must already be empty when the revoke operation completes.
  EXPECT_TRUE(model_->devices().empty());
}

}  // namespace menu_bar_view_model_end_to_end_test
}  // namespace kestrova
