// A new user's first run of the tray against the agent's own executable, in a fresh home folder:
// once where a user service manager answers (a stand-in systemctl on PATH that starts what the
// unit names) and once where none does (no systemctl on PATH at all). The welcome sets sharing up
// and starts it, and ends with a pairing code that a QR reader not ours decodes.

#include <signal.h>

#include <QPushButton>

#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"
#include "agent/menubar/tray/TrayFixture.h"
#include "agent/setup/SetupTestSupport.h"
#include "platform/files/WholeFile.h"
#include "support/SpawnedAgent.h"

namespace kestrova::testing {
namespace menu_bar_first_run_end_to_end_test {

using namespace std::chrono_literals;

// A user manager as far as the tray can tell: "show" reports the unit from its file and an
// "enabled" mark, "enable --now" and "restart" start the program of ExecStart in a session of its
// own with its output appended where the unit says, "disable --now" stops it. Every call is
// recorded in calls.log beside it.
constexpr const char* standInSystemctl = R"script(PATH=/usr/bin:/bin
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
shift
verb=$1
unit=$(eval echo "\${$#}")
file="$XDG_CONFIG_HOME/systemd/user/$unit"
start() {
  program=$(sed -n 's/^ExecStart="\(.*\)" --run-config$/\1/p' "$file")
  log=$(sed -n 's/^StandardError=append://p' "$file")
  setsid "$program" --run-config </dev/null >>"$log" 2>&1 &
}
case "$verb" in
  show)
    if [ ! -f "$file" ]; then echo LoadState=not-found; echo UnitFileState=; exit 0; fi
    echo LoadState=loaded
    if [ -f "$dir/enabled-$unit" ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi ;;
  enable) touch "$dir/enabled-$unit"; start ;;
  restart) start ;;
  disable) rm -f "$dir/enabled-$unit" ;;
esac
exit 0
)script";

class MenuBarFirstRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { trayApplication(); }

  // The tray as it runs for the user, bar the ports (free ones, so parallel tests never meet), the
  // relay and UPnP (no network here), and the program it installs: the agent's executable in
  // place of this test program.
  void startTray(bool userManager, std::chrono::seconds startAnswerLimit = 60s) {
    if (userManager) writeScript(bin_, "systemctl", standInSystemctl);
    std::filesystem::create_directories(home_ / "Documents");
    environment_.push_back(std::make_unique<ScopedEnvironment>("HOME", home_.path().string()));
    environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (home_ / ".local/share").string()));
    environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_STATE_HOME", (home_ / ".local/state").string()));
    environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_CONFIG_HOME", (home_ / ".config").string()));
    // Without a user manager nothing named systemctl is on PATH at all.
    environment_.push_back(std::make_unique<ScopedEnvironment>(
        "PATH", userManager ? bin_.path().string() + ":/usr/bin:/bin" : bin_.path().string()));

    httpPort_ = freeLoopbackPort();
    MenuBarViewModel::Dependencies dependencies = MenuBarViewModel::Dependencies::live(executor_);
    dependencies.configuration.agentHTTPPort = httpPort_;
    dependencies.api = std::make_shared<MenuBarAgentClient>(dependencies.configuration, std::make_shared<BlockingHTTPClient>());
    dependencies.installOptions.httpPort = httpPort_;
    dependencies.installOptions.httpsPort = freeLoopbackPort();
    dependencies.installOptions.upnp = false;
    dependencies.installOptions.relayBaseURL = std::nullopt;
    installOptions_ = dependencies.installOptions;
    dependencies.service = MenuBarServiceControl::live(KESTROVA_AGENT_EXECUTABLE);
    dependencies.startAnswerLimit = startAnswerLimit;  // by default long enough for a sanitized agent on a loaded machine
    auto system = LiveMenuBarSystemActions::liveOptions();
    system.installProgram = [this] { AgentInstalledProgram::install(paths(), KESTROVA_AGENT_EXECUTABLE); };
    dependencies.system = std::make_shared<LiveMenuBarSystemActions>(system);
    model_ = std::make_unique<MenuBarViewModel>(std::move(dependencies));

    MenuBarScene::Environment scene = MenuBarScene::Environment::live(dialogs_);
    scene.suggestedFolders = [this] { return std::vector<std::filesystem::path>{home_ / "Documents"}; };
    scene.quit = [] {};
    scene_ = std::make_unique<MenuBarScene>(*model_, scene);
  }

  void TearDown() override {
    scene_.reset();
    model_.reset();
    settle();
    // Whatever the tray or the stand-in started ends with the test.
    try {
      MenuBarServiceControl::live().stopAgent(paths());
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    environment_.clear();
  }

  AgentSetupPaths paths() const {
    return AgentSetupPaths::make(home_.path().string(), (home_ / ".local/share").string(), (home_ / ".local/state").string());
  }
  std::string agentLog() const { return readFile(paths().logs / "agent.log"); }

  bool spin(const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(2ms);
    }
    settle();
    return true;
  }

  void finish(std::future<void> operation) {
    ASSERT_TRUE(spin([&] { return operation.wait_for(0s) == std::future_status::ready; }, 180s));
  }

  // Welcome → Documents → Continue → Continue: sharing is set up and answers, and the last step
  // shows the pairing invitation as a code zbarimg reads.
  void welcomeToThePairingCode() {
    MenuBarWelcomeWindowController& welcome = scene_->welcome();
    welcome.show();
    MenuBarWelcomeView& view = *welcome.view();
    const auto primary = [&] { return find<QPushButton>(view, "welcome-primary"); };
    primary()->click();
    ASSERT_EQ(view.step(), 1);
    settle();
    const auto rows = findAll<QPushButton>(view, "welcome-suggested-row");
    ASSERT_EQ(rows.size(), 1u);
    rows[0]->click();
    ASSERT_TRUE(spin([&] { return primary()->isEnabled(); }, 30s)) << "the folder was not taken";
    primary()->click();
    ASSERT_EQ(view.step(), 2);

    ASSERT_TRUE(spin([&] { return !model_->isInstallingAgent() && model_->status().has_value(); }, 120s))
        << (model_->notice() ? model_->notice()->message : "no notice") << "\n" << agentLog();
    EXPECT_EQ(find(view, "welcome-error"), nullptr) << text(find<QLabel>(view, "welcome-error"));
    EXPECT_EQ(SelectedRoots::read(paths().support / "roots.json").roots.at(0).path, (home_ / "Documents").string());

    primary()->click();
    ASSERT_EQ(view.step(), 3);
    QLabel* code = nullptr;
    ASSERT_TRUE(spin([&] { return (code = find<QLabel>(view, "welcome-pairing-qr")) != nullptr; }, 60s))
        << model_->pairing().value.index();
    const auto decoded = decodeWithZbar(code->pixmap().toImage(), home_.path());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->starts_with("kestrova-pairing-v2:")) << *decoded;
  }

  // The program that runs at login is the installed copy, whole, never the build's own file.
  void expectTheInstalledProgram(const std::string& startedBy) {
    const auto program = AgentInstalledProgram::pathFor(paths());
    EXPECT_EQ(std::filesystem::file_size(program), std::filesystem::file_size(KESTROVA_AGENT_EXECUTABLE));
    EXPECT_NE(startedBy.find(program.string()), std::string::npos) << startedBy;
    EXPECT_EQ(startedBy.find(KESTROVA_AGENT_EXECUTABLE), std::string::npos) << startedBy;
  }

  TemporaryFolder home_;
  TemporaryFolder bin_;
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
  std::uint16_t httpPort_ = 0;
  AgentSetupOptions installOptions_;
  QtMenuBarExecutor executor_;
  AnsweredDialogs dialogs_;
  std::unique_ptr<MenuBarViewModel> model_;
  std::unique_ptr<MenuBarScene> scene_;
};

TEST_F(MenuBarFirstRunEndToEnd, WithAUserServiceManagerTheWelcomeRegistersTheServiceAndPairs) {
  startTray(true);
  welcomeToThePairingCode();
  EXPECT_EQ(model_->agentServiceState(), AgentService::State::running);
  const std::string unit = readFile(home_ / ".config/systemd/user/kestrova-agent.service");
  expectTheInstalledProgram(unit);
  EXPECT_NE(unit.find("StandardError=append:" + (paths().logs / "agent.log").string()), std::string::npos) << unit;
  EXPECT_NE(readFile(bin_ / "calls.log").find("--user enable --now kestrova-agent.service"), std::string::npos);
  // The service starts the agent at login: no autostart entry of its own.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/autostart/kestrova-agent.desktop"));
  expectTheInstalledProgram(readFile(home_ / ".config/autostart/kestrova-menu-bar.desktop"));
}

TEST_F(MenuBarFirstRunEndToEnd, WithoutAServiceManagerTheWelcomeStartsTheAgentInTheBackgroundAndPairs) {
  startTray(false);
  welcomeToThePairingCode();
  EXPECT_EQ(model_->agentServiceState(), AgentService::State::unavailable);
  // The step told how sharing runs, and the autostart entry starts the same agent at the next login.
  const std::string entry = readFile(home_ / ".config/autostart/kestrova-agent.desktop");
  expectTheInstalledProgram(entry);
  EXPECT_NE(entry.find(" --run-config\n"), std::string::npos) << entry;
  expectTheInstalledProgram(readFile(home_ / ".config/autostart/kestrova-menu-bar.desktop"));
}

// Whether every thread of `pid` is stopped by a signal (state T in /proc/<pid>/task/*/stat).
bool everyThreadStopped(pid_t pid) {
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string stat = readFile(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    any = true;
  }
  return any && !error;
}

// An agent that holds the port and the state folder but no longer answers (a background agent of
// the session, stopped with SIGSTOP) shows as stopped. Start Sharing then starts another that cannot
// serve, whether the service manager or the session starts it, and says so with that agent's own
// last line instead of reporting success.
class MenuBarFrozenAgent : public MenuBarFirstRunEndToEnd {
 protected:
  void startSharingBesideAFrozenAgent(bool userManagerAppears) {
    // The failed start waits out the whole limit: a short one keeps the test short. The first
    // agent is started apart from the tray, so that it may take as long as it needs.
    startTray(false, 10s);
    MenuBarServiceControl::live(KESTROVA_AGENT_EXECUTABLE).startInBackground(paths(), installOptions_);
    for (const auto deadline = std::chrono::steady_clock::now() + 120s;
         !model_->status() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(200ms);
      finish(model_->refresh());
    }
    ASSERT_TRUE(model_->status().has_value()) << agentLog();
    const std::string lock = readFile(paths().support / "Agent" / "agent.lock");
    const pid_t frozen = static_cast<pid_t>(std::stol(lock));
    // SIGSTOP takes effect as each of the agent's threads next runs: one may still answer a request
    // meanwhile, so the tray looks only once every thread has stopped.
    ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
    ASSERT_TRUE(spin([&] { return everyThreadStopped(frozen); }, 30s));
    finish(model_->refresh());
    ASSERT_EQ(model_->state(), (MenuBarAgentState{MenuBarAgentState::Stopped{}}));
    // A user manager set up since: the tray hands the new agent to it rather than to the session.
    if (userManagerAppears) writeScript(bin_, "systemctl", standInSystemctl);

    finish(model_->installAgent());
    ASSERT_TRUE(model_->notice());
    EXPECT_TRUE(model_->notice()->isError) << model_->notice()->message;
    const std::string& message = model_->notice()->message;
    EXPECT_TRUE(
        message.starts_with("Couldn't start sharing: the agent did not answer within 10 seconds. Its last message: "))
        << message;
    EXPECT_NE(message.find("KestrovaAgent error: "), std::string::npos) << message << "\n" << agentLog();
    if (userManagerAppears) {
      EXPECT_NE(readFile(bin_ / "calls.log").find("--user enable --now kestrova-agent.service"), std::string::npos);
    }
  }
};

TEST_F(MenuBarFrozenAgent, StartSharingInTheSessionReportsTheNewAgentsError) { startSharingBesideAFrozenAgent(false); }

TEST_F(MenuBarFrozenAgent, StartSharingThroughTheServiceManagerReportsTheNewAgentsError) {
  startSharingBesideAFrozenAgent(true);
}

}  // namespace menu_bar_first_run_end_to_end_test
}  // namespace kestrova::testing
