// The tray's windows against the agent's own executable: the popover shows the running agent and a
// folder chosen in the panel, and a phone pairs from the QR code the pairing window draws, read
// back by zbarimg.

#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <regex>

#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/MenuBarRootsFile.h"
#include "agent/menubar/tray/MenuBarPairingWindow.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"
#include "agent/menubar/tray/TrayFixture.h"
#include "agent/server/LanTLSTestSupport.h"
#include "phone/pairing/DirectPairingClient.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/time/Clock.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"

namespace kestrova::testing {
namespace menu_bar_tray_end_to_end_test {

using namespace std::chrono_literals;

class NoDesktop final : public MenuBarSystemActions {
 public:
  MenuBarLoginItemStatus setLaunchAtLogin(bool) override { return MenuBarLoginItemStatus::unavailable; }
  std::string fetchPublicIPv4() override { throw std::runtime_error("offline"); }
  MenuBarLoginItemStatus loginItemStatus() override { return MenuBarLoginItemStatus::unavailable; }
  bool openLogDirectory(const std::filesystem::path&) override { return true; }
  void restartAgent(const std::string&) override {}
  void openLoginItemSettings() override {}
};

class MenuBarTrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    trayApplication();
    ASSERT_TRUE(identity_.ok()) << identity_.errors();
    const auto pinned = Sha256::hash(WholeFile::read(identity_.path("cert.der")));
    const auto passwordFile = home_.write("p12.password", TLSTestIdentity::password, 0600);
    home_.write("support/lan-api-token", "lan-e2e-token\n", 0600);
    const auto httpPort = freeLoopbackPort();
    const auto httpsPort = freeLoopbackPort();
    const std::vector<std::string> arguments = {
        KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", (home_ / "support" / "Agent").string(), "--roots-file",
        (home_ / "support" / "roots.json").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
        "--lan-api-port", std::to_string(httpPort), "--lan-api-https-port", std::to_string(httpsPort),
        "--lan-api-token-file", (home_ / "support" / "lan-api-token").string(), "--lan-api-tls-identity-p12",
        identity_.path("identity.p12"), "--lan-api-tls-identity-password-file", passwordFile.string(),
        "--lan-api-tls-certificate-sha256", Hex::encode(ByteView(pinned.data(), pinned.size())),
        "--lan-api-device-registry", (home_ / "support" / "paired-devices.json").string(), "--lan-api-mac-device-id",
        "mac-e2e", "--lan-api-allow-bearer", "--disable-lazy-index", "--lan-api-public-endpoint",
        "https://127.0.0.1:" + std::to_string(httpsPort)};
    beforeAgentStarts();
    std::vector<std::string> withExtras = arguments;
    withExtras.insert(withExtras.end(), extraAgentArguments_.begin(), extraAgentArguments_.end());
    agentArguments_ = withExtras;
    agent_ = std::make_unique<testing::AgentProcess>(withExtras, home_ / "agent.log");
    ASSERT_TRUE(agent_->started());
    httpPort_ = httpPort;
    makeTray();
  }

  // The view model and the scene of a tray that starts now.
  void makeTray() {
    const MenuBarConfiguration::Environment environment = {
        {"KESTROVA_MENU_BAR_SUPPORT_DIR", (home_ / "support").string()},
        {"KESTROVA_MENU_BAR_PORT", std::to_string(httpPort_)}};
    MenuBarViewModel::Dependencies dependencies;
    dependencies.configuration = MenuBarConfiguration::fromEnvironment(environment, home_.path().string());
    dependencies.api = std::make_shared<MenuBarAgentClient>(dependencies.configuration, std::make_shared<BlockingHTTPClient>());
    dependencies.system = std::make_shared<NoDesktop>();
    dependencies.mainExecutor = &executor_;
    dependencies.sleeper = std::make_shared<BootClockMenuBarSleeper>();
    dependencies.service.state = [] { return AgentService::State::running; };
    dependencies.service.install = [](const AgentSetupPaths&, const AgentSetupOptions&) {};
    dependencies.service.restart = [] {};
    dependencies.now = [] { return SystemClock::shared().now(); };
    dependencies.lanIPv4 = [] { return std::vector<std::string>{}; };
    dependencies.setupPaths = [this] { return AgentSetupPaths{home_ / "support", home_.path(), home_ / "logs"}; };
    model_ = std::make_unique<MenuBarViewModel>(std::move(dependencies));

    MenuBarScene::Environment sceneEnvironment;
    sceneEnvironment.dialogs = &dialogs_;
    sceneEnvironment.serviceState = [] { return AgentService::State::running; };
    sceneEnvironment.now = [] { return SystemClock::shared().now(); };
    sceneEnvironment.setupPaths = [this] { return AgentSetupPaths{home_ / "support", home_.path(), home_ / "logs"}; };
    sceneEnvironment.suggestedFolders = [this] { return suggestedFolders_; };
    sceneEnvironment.quit = [] {};
    scene_ = std::make_unique<MenuBarScene>(*model_, sceneEnvironment);
  }

  void TearDown() override {
    scene_.reset();
    model_.reset();
    settle();
  }

  bool spin(const std::function<bool()>& done, std::chrono::seconds patience = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(2ms);
    }
    settle();
    return true;
  }

  // A test's own preparation of the home folder, and arguments of its own for the agent.
  virtual void beforeAgentStarts() {}
  std::vector<std::string> extraAgentArguments_;
  std::vector<std::filesystem::path> suggestedFolders_;
  std::uint16_t httpPort_ = 0;
  std::vector<std::string> agentArguments_;

  // Opens the popover until `done`, as the agent may still be starting or scanning.
  bool appearUntil(const std::function<bool()>& done, std::chrono::seconds patience = 30s) {
    return testing::eventually(
        [&] {
          scene_->popover().appear();
          return spin(done, 1s);
        },
        patience);
  }

  TemporaryFolder home_;
  TLSTestIdentity identity_;
  std::unique_ptr<testing::AgentProcess> agent_;
  QtMenuBarExecutor executor_;
  AnsweredDialogs dialogs_;
  std::unique_ptr<MenuBarViewModel> model_;
  std::unique_ptr<MenuBarScene> scene_;
};

TEST_F(MenuBarTrayEndToEnd, PopoverShowsTheRunningAgentAndAFolderChosenInThePanel) {
  MenuBarPopover& popover = scene_->popover();
  // The agent may still be starting: the popover's own refresh runs each time it opens.
  ASSERT_TRUE(testing::eventually(
      [&] {
        popover.appear();
        return spin([&] { return model_->status().has_value(); }, 1s);
      },
      30s))
      << readFile(home_ / "agent.log");

  const auto photos = home_.folder("Photos");
  home_.write("Photos/beach.jpg", "jpeg bytes");
  dialogs_.folderAnswers = {photos};
  find<QToolButton>(popover, "menu-bar-add-folder")->click();
  // The row shows before the agent has read the roots file, and the notice waits for the scan: the
  // row is judged while the addition is still under way, however slowly the popover redraws.
  bool addingWhenTheRowShowed = false;
  ASSERT_TRUE(spin([&] {
    if (findAll(popover, "menu-bar-folder-row").size() != 1) return false;
    addingWhenTheRowShowed = model_->isAddingFolder();
    return true;
  }, 40s));
  EXPECT_TRUE(addingWhenTheRowShowed);
  ASSERT_TRUE(spin([&] { return findAll(popover, "menu-bar-folder-row").size() == 1 && !model_->isAddingFolder(); }, 40s))
      << readFile(home_ / "agent.log");
  EXPECT_EQ(model_->notice(), (MenuBarNotice{"Added “Photos”.", false}));
  // Serving a folder, the agent reports itself running.
  ASSERT_TRUE(testing::eventually(
      [&] {
        popover.appear();
        return spin([&] { return text(find<QLabel>(popover, "menu-bar-state")) == "Running"; }, 1s);
      },
      30s))
      << text(find<QLabel>(popover, "menu-bar-state")) << ": "
      << model_->state().detail(SystemClock::shared().now()).value_or("") << "\n"
      << readFile(home_ / "agent.log");
  EXPECT_EQ(SelectedRoots::read(home_ / "support" / "roots.json").roots.at(0).path, photos.string());
  EXPECT_EQ(findAll(popover, "menu-bar-folder-row")[0]->toolTip().toStdString(), photos.string() + "/");
}

TEST_F(MenuBarTrayEndToEnd, APhonePairsFromTheCodeThePairingWindowDraws) {
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto refreshing = model_->refresh();
        spin([&] { return refreshing.wait_for(0s) == std::future_status::ready; });
        return model_->status().has_value();
      },
      30s))
      << readFile(home_ / "agent.log");

  MenuBarPairingWindowController& pairing = scene_->pairing();
  pairing.show();
  // Read where it is found: a change of the model redraws the window, and the label with it.
  std::optional<std::string> decoded;
  ASSERT_TRUE(spin([&] {
    QLabel* code = find<QLabel>(*pairing.window(), "pairing-qr-code");
    if (code != nullptr) decoded = decodeWithZbar(code->pixmap().toImage(), home_.path());
    return decoded.has_value();
  })) << model_->pairing().value.index();
  const auto* shown = std::get_if<MenuBarPairingState::Invite>(&model_->pairing().value);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(*decoded, shown->payload);

  const DirectPairingClient phone(5, 10, [] { return SystemClock::shared().now(); }, DirectPairingClient::pinnedTransport());
  const auto phoneKey = P256PrivateKey::generate();
  std::string lastProblem;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          phone.pair(*decoded, DeviceID("phone-e2e"), "Ada's iPhone", PlatformKind::iPhone, phoneKey.rawRepresentation());
          return true;
        } catch (const DirectPairingClientError& error) {
          lastProblem = error.what();
          std::this_thread::sleep_for(100ms);
          return false;
        }
      },
      30s))
      << lastProblem << "\n" << readFile(home_ / "agent.log");
  ASSERT_TRUE(spin([&] { return find(*pairing.window(), "pairing-connected") != nullptr; }));
  EXPECT_EQ(text(find<QLabel>(*pairing.window(), "pairing-connected")), "Connected: Ada's iPhone");
  pairing.window()->close();
}


namespace {

std::vector<std::string> rowTexts(QWidget& popover, const char* name) {
  std::vector<std::string> texts;
  for (QLabel* label : findAll<QLabel>(popover, name)) texts.push_back(text(label));
  return texts;
}

}  // namespace

// Documents shared before the agent starts, and suggested by the welcome.
class MenuBarTrayStoppedAgent : public MenuBarTrayEndToEnd {
 protected:
  void beforeAgentStarts() override {
    documents_ = home_.folder("Documents");
    home_.write("Documents/notes.txt", "notes");
    MenuBarRootsFile::add(documents_, home_ / "support" / "roots.json", [](const std::filesystem::path&) { return Bytes{}; });
    suggestedFolders_ = {documents_, home_.folder("Downloads")};
  }

  std::filesystem::path documents_;
};

TEST_F(MenuBarTrayStoppedAgent, ListsTheRootsFilesFoldersAsNotBeingServedWhileTheAgentIsStopped) {
  MenuBarPopover& popover = scene_->popover();
  ASSERT_TRUE(appearUntil([&] { return rowTexts(popover, "menu-bar-folder-subtitle") == std::vector<std::string>{"1 item"}; }))
      << readFile(home_ / "agent.log");

  agent_->stop(SIGTERM);
  // This tray's service manager still says it runs the agent, which no longer answers.
  ASSERT_TRUE(appearUntil([&] { return text(find<QLabel>(popover, "menu-bar-state")) == "Not Responding"; }));
  // Once "No shared folders yet." although the roots file named Documents.
  EXPECT_TRUE(findAll(popover, "menu-bar-folders-empty").empty());
  EXPECT_EQ(rowTexts(popover, "menu-bar-folder-name"), std::vector<std::string>{"Documents"});
  EXPECT_EQ(rowTexts(popover, "menu-bar-folder-subtitle"), std::vector<std::string>{"Not being served"});

  // A tray started while the agent is stopped lists them too, and its welcome ticks them.
  scene_.reset();
  model_.reset();
  settle();
  makeTray();
  (void)model_->refresh();
  ASSERT_TRUE(spin([&] { return model_->roots().size() == 1; }, 10s));
  scene_->welcome().show();
  find<QPushButton>(*scene_->welcome().view(), "welcome-primary")->click();
  settle();
  const auto rows = findAll<QPushButton>(*scene_->welcome().view(), "welcome-suggested-row");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]->property("shared").toBool());
  EXPECT_FALSE(rows[1]->property("shared").toBool());
}

// Pictures: three files in five folders, two of the files deeper than the tray's snapshot depth.
class MenuBarTrayCounts : public MenuBarTrayEndToEnd {
 protected:
  void beforeAgentStarts() override {
    pictures_ = home_.folder("Pictures");
    home_.write("Pictures/2023/a.jpg", "a");
    home_.write("Pictures/2024/Trip/Day1/b.jpg", "b");
    home_.write("Pictures/2024/Trip/Day1/Raw/c.jpg", "c");
    MenuBarRootsFile::add(pictures_, home_ / "support" / "roots.json", [](const std::filesystem::path&) { return Bytes{}; });
    extraAgentArguments_ = {"--provider-snapshot-max-depth", "3"};
  }

  // A number that follows `key` in `text` ("key": 12, or "key (12"); -1 when there is none.
  static long long numberAfter(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stoll(match[1].str());
  }

  std::filesystem::path pictures_;
};

TEST_F(MenuBarTrayCounts, TheBannerThePopoverAndStatusCountTheSameItems) {
  MenuBarPopover& popover = scene_->popover();
  // Within three levels: 2023, 2023/a.jpg, 2024, 2024/Trip and 2024/Trip/Day1. The status
  // document's count also holds the folder's own item: the total once said 6 beside a row of 5.
  const bool agreed = appearUntil([&] {
    return rowTexts(popover, "menu-bar-folder-subtitle") == std::vector<std::string>{"5 items"} &&
           text(find<QLabel>(popover, "menu-bar-detail")) == "Serving 5 items.";
  });
  EXPECT_TRUE(agreed) << text(find<QLabel>(popover, "menu-bar-detail")) << "\n" << readFile(home_ / "agent.log");

  // The banner counts what the snapshot on disk holds: that of the next start, after the scan.
  agent_->stop(SIGTERM);
  agent_ = std::make_unique<testing::AgentProcess>(agentArguments_, home_ / "agent-again.log");
  const std::string servingLine = "  serving: " + pictures_.string() + " (";
  ASSERT_TRUE(testing::eventually([&] { return readFile(home_ / "agent-again.log").find(servingLine) != std::string::npos; }, 30s));
  const std::string banner = readFile(home_ / "agent-again.log");
  EXPECT_NE(banner.find(servingLine + "5 items)\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("  snapshot depth: 3 levels below each folder"), std::string::npos) << banner;

  const auto statusOutput = home_ / "status.out";
  testing::AgentProcess status({KESTROVA_AGENT_EXECUTABLE, "--status", "--state-dir", (home_ / "support" / "Agent").string()},
                               statusOutput);
  ASSERT_TRUE(testing::eventually([&] { return !status.running(); }, 30s));
  const std::string document = readFile(statusOutput);
  const auto lastScan = document.find("\"lastScan\"");
  ASSERT_NE(lastScan, std::string::npos) << document;
  const std::string scan = document.substr(lastScan);
  EXPECT_EQ(numberAfter(scan, R"("fileCount"\s*:\s*(\d+))"), 1) << scan;
  EXPECT_EQ(numberAfter(scan, R"("directoryCount"\s*:\s*(\d+))"), 4) << scan;
}

}  // namespace menu_bar_tray_end_to_end_test
}  // namespace kestrova::testing
