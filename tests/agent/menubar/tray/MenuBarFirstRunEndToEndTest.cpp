// A new user's first run of the tray against the agent's own executable, in a fresh home folder:
// once where a user service manager answers (a stand-in systemctl on PATH that starts what the
// unit names) and once where none does (no systemctl on PATH at all). The welcome sets sharing up
// and starts it, and ends with a pairing code that a QR reader not ours decodes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QPushButton>
#include <cstdlib>
#include <set>
#include <sstream>

#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarAgentClient.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"
#include "agent/menubar/tray/TrayFixture.h"
#include "agent/setup/SetupTestSupport.h"
#include "platform/files/WholeFile.h"
#include "support/SpawnedAgent.h"

namespace kestrova::testing {
namespace menu_bar_first_run_end_to_end_test {

using namespace std::chrono_literals;

std::string desktopExec(const std::string& entry);
pid_t agentHoldingTheLock(const AgentSetupPaths& paths);

// A user manager as far as the tray can tell: "show" reports the unit from its file, an "enabled"
// mark and what its supervisor last saw (its main process, and how its agent last ended);
// "enable --now", "start" and "restart" hand the program of ExecStart to a supervisor in a session
// of its own, which appends its output where the unit says and, as Restart=on-failure does, starts
// it again 5 s after it fails; "stop" and "disable --now" end it. Every call is recorded in
// calls.log beside it. Each record is replaced whole, so "show" never reads one half-written.
constexpr const char* standInSystemctl = R"script(PATH=/usr/bin:/bin
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
put() { printf '%s\n' "$2" > "$1.$$" && mv -f "$1.$$" "$1"; }
shift
verb=$1
unit=$(eval echo "\${$#}")
file="$XDG_CONFIG_HOME/systemd/user/$unit"
state="$dir/state-$unit"
stop() {
  put "$dir/generation-$unit" stopped
  if [ -f "$dir/main-$unit" ]; then
    pid=$(cat "$dir/main-$unit")
    kill -TERM "$pid" 2>/dev/null
    i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
    rm -f "$dir/main-$unit"
  fi
  [ -f "$state" ] && put "$state" inactive
}
start() {
  [ "$(cat "$state" 2>/dev/null)" = active ] && return
  program=$(sed -n 's/^ExecStart="\(.*\)" --run-config$/\1/p' "$file")
  log=$(sed -n 's/^StandardError=append://p' "$file")
  generation=$(date +%s%N)
  put "$dir/generation-$unit" "$generation"
  put "$state" active
  setsid "$dir/supervise" "$dir" "$unit" "$program" "$log" "$generation" </dev/null >/dev/null 2>&1 &
}
case "$verb" in
  show)
    if [ ! -f "$file" ]; then printf 'LoadState=not-found\nUnitFileState=\nActiveState=inactive\nSubState=dead\n'; exit 0; fi
    echo LoadState=loaded
    if [ -f "$dir/enabled-$unit" ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
    case "$(cat "$state" 2>/dev/null)" in
      active) printf 'ActiveState=active\nSubState=running\n' ;;
      deactivating) printf 'ActiveState=deactivating\nSubState=stop-sigterm\n' ;;
      auto-restart) printf 'ActiveState=activating\nSubState=auto-restart\n' ;;
      *) printf 'ActiveState=inactive\nSubState=dead\n' ;;
    esac
    printf 'MainPID=%s\n' "$(cat "$dir/main-$unit" 2>/dev/null || echo 0)"
    case "$(cat "$dir/result-$unit" 2>/dev/null)" in
      signal*) printf 'Result=signal\nExecMainCode=2\nExecMainStatus=%s\n' "$(cut -d' ' -f2 "$dir/result-$unit")" ;;
      exit-code*) printf 'Result=exit-code\nExecMainCode=1\nExecMainStatus=%s\n' "$(cut -d' ' -f2 "$dir/result-$unit")" ;;
      *) printf 'Result=success\nExecMainCode=0\nExecMainStatus=0\n' ;;
    esac ;;
  enable) touch "$dir/enabled-$unit"; [ "$2" = --now ] && start ;;
  start) start ;;
  restart) stop; start ;;
  stop) stop ;;
  disable) rm -f "$dir/enabled-$unit"; [ "$2" = --now ] && stop ;;
esac
exit 0
)script";

// The stand-in's supervisor: <folder> <unit> <program> <log> <generation>. It ends once a later
// start or a stop has taken over (the generation file names another) or its folder is gone. An
// exit with status 0 or by SIGTERM is clean: the unit goes inactive; any other is a failure. The
// end is recorded (no main process, its result) before the unit settles. With a file
// "bookkeeping-delay" beside it (seconds), the unit stays deactivating that long in between, as a
// manager on a loaded machine, or one still ending the agent's other processes, may.
constexpr const char* standInSupervisor = R"script(PATH=/usr/bin:/bin
dir=$1; unit=$2; program=$3; log=$4; generation=$5
put() { printf '%s\n' "$2" > "$1.$$" && mv -f "$1.$$" "$1"; }
current() { [ -d "$dir" ] && [ "$(cat "$dir/generation-$unit" 2>/dev/null)" = "$generation" ]; }
while current; do
  # The agent runs once its start is recorded (the gate folder gone), as a manager records a
  # unit's main process and marks it active before that process can answer: else on a loaded
  # machine it may answer while the unit still reads as restarting.
  gate=$(mktemp -d) || exit 1
  ( while [ -d "$gate" ]; do sleep 0.01; done; exec "$program" --run-config ) </dev/null >>"$log" 2>&1 &
  put "$dir/main-$unit" $!
  put "$dir/state-$unit" active
  rmdir "$gate"
  wait $!
  status=$?
  current || exit 0
  if [ -f "$dir/bookkeeping-delay" ]; then put "$dir/state-$unit" deactivating; fi
  rm -f "$dir/main-$unit"
  if [ $status -eq 0 ] || [ $status -eq 143 ]; then result=success
  elif [ $status -gt 128 ]; then result="signal $((status - 128))"
  else result="exit-code $status"; fi
  put "$dir/result-$unit" "$result"
  if [ -f "$dir/bookkeeping-delay" ]; then sleep "$(cat "$dir/bookkeeping-delay")"; fi
  if [ "$result" = success ]; then put "$dir/state-$unit" inactive; exit 0; fi
  put "$dir/state-$unit" auto-restart
  sleep 5
done
)script";

class MenuBarFirstRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { trayApplication(); }

  // The tray as it runs for the user, bar the ports (free ones, so parallel tests never meet), the
  // relay and UPnP (no network here), and the program it installs: the agent's executable in
  // place of this test program.
  // A ceiling only a hang reaches: a copied and started sanitizer build of the agent on busy cores
  // takes minutes at worst. Below the suite's own 600 s, so that the wait that hangs says so
  // instead of the suite being ended without a word.
  static constexpr auto hang = 480s;

  void startTray(bool userManager, std::optional<std::chrono::seconds> startAnswerLimit = std::nullopt) {
    if (userManager) installStandInManager();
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
    if (startAnswerLimit) dependencies.startAnswerLimit = *startAnswerLimit;
    auto system = LiveMenuBarSystemActions::liveOptions();
    system.installProgram = [this] { AgentInstalledProgram::install(paths(), KESTROVA_AGENT_EXECUTABLE); };
    dependencies.system = std::make_shared<LiveMenuBarSystemActions>(system);
    model_ = std::make_unique<MenuBarViewModel>(std::move(dependencies));

    MenuBarScene::Environment scene = MenuBarScene::Environment::live(dialogs_);
    scene.suggestedFolders = [this] { return std::vector<std::filesystem::path>{home_ / "Documents"}; };
    scene.quit = [] {};
    scene_ = std::make_unique<MenuBarScene>(*model_, scene);
  }

  void installStandInManager() {
    writeScript(bin_, "supervise", standInSupervisor);
    writeScript(bin_, "systemctl", standInSystemctl);
  }
  // The stand-in's answer for a verb of the agent's unit, as the tray's own calls make it.
  void standInSystemctlCall(const std::string& verb) {
    SpawnCommandRunner runner;
    runner.run(Command{{(bin_ / "systemctl").string(), "--user", verb, "kestrova-agent.service"}});
  }

  void TearDown() override {
    scene_.reset();
    model_.reset();
    settle();
    // Whatever the tray or the stand-in started ends with the test: first the supervisor, which
    // would start another agent after a failed one.
    if (std::filesystem::exists(bin_ / "systemctl")) standInSystemctlCall("stop");
    if (otherServer_ > 0) {
      ::kill(otherServer_, SIGKILL);
      ::waitpid(otherServer_, nullptr, 0);
    }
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
  // What the stand-in manager was asked and what it recorded, for a failure's message.
  std::string standInRecords() const {
    std::string records;
    if (!std::filesystem::exists(bin_.path())) return records;
    for (const auto& entry : std::filesystem::directory_iterator(bin_.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "systemctl" || name == "supervise") continue;
      records += "--- " + name + ":\n" + readFile(entry.path());
    }
    return records;
  }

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
    ASSERT_TRUE(spin([&] { return operation.wait_for(0s) == std::future_status::ready; }, hang));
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

    ASSERT_TRUE(spin([&] { return !model_->isInstallingAgent() && model_->status().has_value(); }, hang))
        << (model_->notice() ? model_->notice()->message : "no notice") << "\n" << agentLog();
    EXPECT_EQ(find(view, "welcome-error"), nullptr) << text(find<QLabel>(view, "welcome-error"));
    EXPECT_EQ(SelectedRoots::read(paths().support / "roots.json").roots.at(0).path, (home_ / "Documents").string());

    primary()->click();
    ASSERT_EQ(view.step(), 3);
    // Read where it is found: a change of the model redraws the step, and the label with it.
    std::optional<std::string> decoded;
    ASSERT_TRUE(spin(
        [&] {
          QLabel* code = find<QLabel>(view, "welcome-pairing-qr");
          if (code != nullptr) decoded = decodeWithZbar(code->pixmap().toImage(), home_.path());
          return decoded.has_value();
        },
        60s))
        << model_->pairing().value.index();
    EXPECT_TRUE(decoded->starts_with("kestrova-pairing-v2:")) << *decoded;
  }

  // One writer per line: the agent's own log lines land once, however it was started.
  void expectEachLogLineOnce() {
    const std::string log = agentLog();
    std::istringstream lines(log);
    std::set<std::string> seen;
    std::size_t agentLines = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" KestrovaAgent: ") == std::string::npos) continue;
      ++agentLines;
      EXPECT_TRUE(seen.insert(line).second) << "twice in agent.log: " << line;
    }
    EXPECT_GT(agentLines, 0u) << log;
  }

  // Welcome → Documents → Continue: the background step starts sharing.
  MenuBarWelcomeView& welcomeToTheBackgroundStep() {
    MenuBarWelcomeWindowController& welcome = scene_->welcome();
    welcome.show();
    MenuBarWelcomeView& view = *welcome.view();
    const auto primary = [&] { return find<QPushButton>(view, "welcome-primary"); };
    primary()->click();
    settle();
    const auto rows = findAll<QPushButton>(view, "welcome-suggested-row");
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) rows[0]->click();
    EXPECT_TRUE(spin([&] { return primary()->isEnabled(); }, 30s)) << "the folder was not taken";
    primary()->click();
    EXPECT_EQ(view.step(), 2);
    return view;
  }

  // The program that runs at login is the installed copy, whole, never the build's own file.
  void expectTheInstalledProgram(const std::string& startedBy) {
    const auto program = AgentInstalledProgram::pathFor(paths());
    EXPECT_EQ(std::filesystem::file_size(program), std::filesystem::file_size(KESTROVA_AGENT_EXECUTABLE));
    EXPECT_NE(startedBy.find(program.string()), std::string::npos) << startedBy;
    EXPECT_EQ(startedBy.find(KESTROVA_AGENT_EXECUTABLE), std::string::npos) << startedBy;
  }

  // Another program that serves HTTP on the agent's port, as a user may have running.
  void startAnotherServerOnThePort() {
    const std::string port = std::to_string(httpPort_);
    std::vector<std::string> arguments = {"/usr/bin/python3", "-m", "http.server", "--bind", "0.0.0.0", port,
                                          "--directory", bin_.path().string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&otherServer_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    SpawnCommandRunner runner;
    const auto answers = [&] {
      return runner.run(Command{{"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + port + "/"}}).succeeded();
    };
    ASSERT_TRUE(spin(answers, 30s)) << "the other server did not come up";
  }

  TemporaryFolder home_;
  TemporaryFolder bin_;
  pid_t otherServer_ = 0;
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
  expectEachLogLineOnce();
}

TEST_F(MenuBarFirstRunEndToEnd, WithoutAServiceManagerTheWelcomeStartsTheAgentInTheBackgroundAndPairs) {
  startTray(false);
  welcomeToThePairingCode();
  EXPECT_EQ(model_->agentServiceState(), AgentService::State::unavailable);
  // The step told how sharing runs, and the autostart entry starts the same agent at the next login.
  const std::string entry = readFile(home_ / ".config/autostart/kestrova-agent.desktop");
  expectTheInstalledProgram(entry);
  EXPECT_NE(entry.find(" --log-file " + (paths().logs / "agent.log").string() + " --run-config\n"), std::string::npos) << entry;
  // A session skips the entry once the agent's program is gone.
  EXPECT_NE(entry.find("\nTryExec=" + AgentInstalledProgram::pathFor(paths()).string() + "\n"), std::string::npos) << entry;
  expectTheInstalledProgram(readFile(home_ / ".config/autostart/kestrova-menu-bar.desktop"));
  expectEachLogLineOnce();

  // The entry's agent, started as the session would start it while this one runs, is refused: its
  // reason reaches agent.log, not the session's output.
  const std::size_t before = agentLog().size();
  const CommandResult login = SpawnCommandRunner().run(
      Command{{"/bin/sh", "-c", "eval \"set -- $1\"; exec \"$@\"", "sh", desktopExec(entry)}});
  EXPECT_EQ(login.standardError, "");
  EXPECT_NE(agentLog().substr(before).find("KestrovaAgent error: "), std::string::npos) << agentLog().substr(before);
}

// The Exec line of a desktop entry as shell words: its string escapes and doubled "%" undone (the
// quoting inside is the shell's own).
std::string desktopExec(const std::string& entry) {
  const std::size_t start = entry.find("\nExec=") + 6;
  const std::string value = entry.substr(start, entry.find('\n', start) - start);
  std::string words;
  for (std::size_t index = 0; index < value.size(); ++index) {
    if ((value[index] == '\\' || value[index] == '%') && index + 1 < value.size() && value[index + 1] == value[index]) ++index;
    words += value[index];
  }
  return words;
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

// Another program answers on the agent's port: the start fails, and says so with the agent's own
// reason as soon as the agent has given up, whether a service manager or the session runs it. No
// view shows success, and the popover does not blame the agent for the other program's answers.
class MenuBarPortTaken : public MenuBarFirstRunEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(MenuBarPortTaken, TheStartFailsWithTheAgentsReasonAndNoViewShowsSuccess) {
  const bool userManager = GetParam();
  // What is timed is the tray, from the agent's end to its report. Under the sanitizers the agent's
  // leak check holds it stopped at exit, and on busy cores its tracer can wait tens of seconds for
  // one; the agent's leaks are checked by the agent's own suites.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  environment_.push_back(std::make_unique<ScopedEnvironment>(
      "ASAN_OPTIONS", std::string(sanitizerOptions ? sanitizerOptions : "") + ":detect_leaks=0"));
  // The tray would wait far longer for an answer than the test waits for the report: a report
  // within the test's wait came from the agent's end.
  startTray(userManager, 3600s);
  startAnotherServerOnThePort();
  MenuBarWelcomeView& view = welcomeToTheBackgroundStep();

  ASSERT_TRUE(spin([&] { return model_->notice() && model_->notice()->isError; }, hang)) << agentLog();
  const std::string message = model_->notice()->message;
  EXPECT_TRUE(message.starts_with("Couldn't start sharing: the agent stopped right after it started: ")) << message;
  EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;

  // The view is redrawn after the model changes: the attempt has ended once it shows the retry.
  ASSERT_TRUE(spin([&] { return !model_->isInstallingAgent() && find(view, "welcome-retry") != nullptr; }, 30s));
  EXPECT_EQ(model_->agentServiceState(), userManager ? AgentService::State::failed : AgentService::State::unavailable);
  const QLabel* symbol = find<QLabel>(view, "welcome-service-symbol");
  ASSERT_NE(symbol, nullptr);
  EXPECT_NE(symbol->property("symbol").toString().toStdString(), "checkmark.seal.fill");
  EXPECT_EQ(find(view, "welcome-service-text"), nullptr) << text(find<QLabel>(view, "welcome-service-text"));
  EXPECT_NE(find(view, "welcome-retry"), nullptr);
  EXPECT_FALSE(find<QPushButton>(view, "welcome-primary")->isEnabled());

  MenuBarPopover& popover = scene_->popover();
  popover.appear();
  ASSERT_TRUE(spin([&] { return !std::holds_alternative<MenuBarAgentState::Checking>(model_->state().value); }, 30s));
  const std::string banner = text(find<QLabel>(popover, "menu-bar-banner-text"));
  EXPECT_NE(banner.find("Another program answers on port " + std::to_string(httpPort_)), std::string::npos) << banner;
  EXPECT_NE(find(popover, "menu-bar-banner-button"), nullptr);
  // Both views say the same, whichever way the service manager went (a restart loop, or none).
  MenuBarSettingsWindow& settings = scene_->settings();
  settings.appear();
  settle();
  EXPECT_EQ(text(find<QLabel>(popover, "menu-bar-state")), "Needs Attention");
  EXPECT_EQ(text(find<QLabel>(settings, "settings-service-text")), "Needs Attention");
  EXPECT_EQ(text(find<QLabel>(settings, "settings-service-reason")), banner);
  EXPECT_NE(find(settings, "settings-service-button"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, MenuBarPortTaken, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& manager) {
                           return manager.param ? "WithAUserManager" : "WithoutOne";
                         });

// An agent the user stopped, by a signal or through the service manager, is stopped in every view,
// each of which offers Start Sharing again.
TEST_F(MenuBarFirstRunEndToEnd, AnAgentStoppedUnderTheServiceManagerIsStoppedInEveryView) {
  startTray(true);
  MenuBarPopover& popover = scene_->popover();
  MenuBarSettingsWindow& settings = scene_->settings();
  const auto expectStoppedEverywhere = [&](const std::string& how) {
    ASSERT_TRUE(spin([&] { return readFile(bin_ / "state-kestrova-agent.service") == "inactive\n"; }, 60s)) << how;
    popover.appear();
    ASSERT_TRUE(spin([&] { return model_->state() == MenuBarAgentState{MenuBarAgentState::Stopped{}}; }, 30s)) << how;
    settings.appear();
    settle();
    EXPECT_EQ(model_->agentServiceState(), AgentService::State::stopped) << how;
    EXPECT_EQ(text(find<QLabel>(popover, "menu-bar-state")), "Stopped") << how;
    EXPECT_NE(find(popover, "menu-bar-banner-button"), nullptr) << how;
    EXPECT_EQ(text(find<QLabel>(settings, "settings-service-text")), "Stopped") << how;
    QPushButton* start = find<QPushButton>(settings, "settings-service-button");
    ASSERT_NE(start, nullptr) << how;
    EXPECT_EQ(text(start), "Start Sharing") << how;
  };
  const auto startSharing = [&] {
    finish(model_->installAgent());
    ASSERT_TRUE(model_->status().has_value()) << (model_->notice() ? model_->notice()->message : "") << agentLog();
    settings.appear();
    settle();
    EXPECT_EQ(text(find<QLabel>(settings, "settings-service-text")), "Running in the background");
  };

  startSharing();
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(readFile(paths().support / "Agent" / "agent.lock"))), SIGTERM), 0);
  expectStoppedEverywhere("SIGTERM");
  startSharing();
  standInSystemctlCall("stop");
  expectStoppedEverywhere("systemctl --user stop");
}

pid_t agentHoldingTheLock(const AgentSetupPaths& paths) {
  return static_cast<pid_t>(std::stol(readFile(paths.support / "Agent" / "agent.lock")));
}

// What the two views say about sharing: the popover's state and banner (or detail line), the
// settings window's headline, note and button.
struct ViewsSay {
  std::string popoverState;
  std::string popoverLine;
  bool popoverOffersStart = false;
  std::string settingsState;
  std::string settingsNote;
  bool settingsOffersStart = false;
};

ViewsSay whatTheViewsSay(MenuBarScene& scene) {
  MenuBarPopover& popover = scene.popover();
  MenuBarSettingsWindow& settings = scene.settings();
  ViewsSay say;
  say.popoverState = text(find<QLabel>(popover, "menu-bar-state"));
  if (auto* banner = find<QLabel>(popover, "menu-bar-banner-text")) say.popoverLine = text(banner);
  if (auto* detail = find<QLabel>(popover, "menu-bar-detail")) say.popoverLine = text(detail);
  say.popoverOffersStart = find(popover, "menu-bar-banner-button") != nullptr;
  say.settingsState = text(find<QLabel>(settings, "settings-service-text"));
  if (auto* note = find<QLabel>(settings, "settings-service-reason")) say.settingsNote = text(note);
  say.settingsOffersStart = find(settings, "settings-service-button") != nullptr;
  return say;
}

// A service the user disabled (and stopped) is a setup that exists, stopped: every view says so
// and offers Start Sharing, which enables it again.
TEST_F(MenuBarFirstRunEndToEnd, ADisabledServiceIsStoppedWithStartSharing) {
  startTray(true);
  finish(model_->installAgent());
  ASSERT_EQ(model_->notice(), std::nullopt) << model_->notice()->message << agentLog();
  SpawnCommandRunner().run(Command{{(bin_ / "systemctl").string(), "--user", "disable", "--now", "kestrova-agent.service"}});
  ASSERT_FALSE(std::filesystem::exists(bin_ / "enabled-kestrova-agent.service"));
  MenuBarPopover& popover = scene_->popover();
  MenuBarSettingsWindow& settings = scene_->settings();
  popover.appear();
  ASSERT_TRUE(spin(
      [&] {
        finish(model_->refresh());
        return !model_->status() && model_->agentServiceState() != AgentService::State::running;
      },
      hang));
  settings.appear();
  settle();
  EXPECT_EQ(model_->agentServiceState(), AgentService::State::stopped);
  EXPECT_EQ(model_->serviceSummary().phase, MenuBarViewModel::SharingPhase::stopped);
  const ViewsSay views = whatTheViewsSay(*scene_);
  EXPECT_EQ(views.popoverState, "Stopped");
  EXPECT_EQ(views.settingsState, "Stopped");
  EXPECT_TRUE(views.popoverOffersStart && views.settingsOffersStart);
  EXPECT_EQ(text(find<QPushButton>(settings, "settings-service-button")), "Start Sharing");

  finish(model_->installAgent());
  EXPECT_EQ(model_->notice(), std::nullopt) << model_->notice()->message << agentLog();
  EXPECT_TRUE(std::filesystem::exists(bin_ / "enabled-kestrova-agent.service"));
}

// An agent that holds the port and the state folder but no longer answers (a background agent of
// the session, stopped with SIGSTOP) is not responding in every view, neither of which offers
// Start Sharing; Start Sharing asked all the same says what runs instead of starting a second
// agent, whether the session or a service manager would have started it.
class MenuBarFrozenAgent : public MenuBarFirstRunEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(MenuBarFrozenAgent, EveryViewSaysItIsNotRespondingAndNoSecondAgentStarts) {
  const bool userManagerAppears = GetParam();
  // The first agent is started apart from the tray, so that it may take as long as it needs.
  startTray(false);
  MenuBarServiceControl::live(KESTROVA_AGENT_EXECUTABLE).startInBackground(paths(), installOptions_);
  for (const auto deadline = std::chrono::steady_clock::now() + hang;
       !model_->status() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    finish(model_->refresh());
  }
  ASSERT_TRUE(model_->status().has_value()) << agentLog();
  const pid_t frozen = agentHoldingTheLock(paths());
  // SIGSTOP takes effect as each of the agent's threads next runs: one may still answer a request
  // meanwhile, so the tray looks only once every thread has stopped.
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(spin([&] { return everyThreadStopped(frozen); }, 30s));
  // A user manager set up since: it is not what runs the frozen agent.
  if (userManagerAppears) installStandInManager();
  finish(model_->refresh());
  scene_->popover().appear();
  scene_->settings().appear();
  settle();
  EXPECT_EQ(model_->serviceSummary().phase, MenuBarViewModel::SharingPhase::unresponsive);
  const ViewsSay views = whatTheViewsSay(*scene_);
  EXPECT_EQ(views.popoverState, "Not Responding");
  EXPECT_EQ(views.settingsState, "The agent is not responding.");
  const std::string said = "The agent (process " + std::to_string(frozen) + ") is running but does not answer.";
  EXPECT_TRUE(views.popoverLine.starts_with(said)) << views.popoverLine;
  EXPECT_EQ(views.settingsNote, views.popoverLine);
  EXPECT_FALSE(views.popoverOffersStart || views.settingsOffersStart);

  const std::size_t logBefore = agentLog().size();
  finish(model_->installAgent());
  ASSERT_TRUE(model_->notice());
  EXPECT_TRUE(model_->notice()->isError);
  EXPECT_TRUE(model_->notice()->message.starts_with("Couldn't start sharing: the agent (process " + std::to_string(frozen) +
                                                    ") is already running but does not answer"))
      << model_->notice()->message;
  EXPECT_EQ(agentLog().substr(logBefore).find("is already running on the state folder"), std::string::npos) << agentLog();
  if (userManagerAppears) {
    EXPECT_EQ(readFile(bin_ / "calls.log").find("enable"), std::string::npos) << readFile(bin_ / "calls.log");
  }
  EXPECT_EQ(model_->serviceSummary().phase, MenuBarViewModel::SharingPhase::unresponsive);
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, MenuBarFrozenAgent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& manager) {
                           return manager.param ? "AUserManagerAppears" : "WithoutOne";
                         });

// A running agent killed outright is told as it happens, in its own terms, with the tray's poll
// an hour away: without a manager the tray started it and knows the signal; under the stand-in
// the unit's result tells it, the unit is failed while the manager waits to start it again, and
// once the new agent answers the restart is said. A unit still deactivating after it has recorded
// the end is waited for: until it settles it has not said what follows the end.
struct KilledAgentSetup {
  const char* name;
  bool userManager;
  const char* bookkeepingDelay;  // seconds; none: the stand-in records the end at once
};

class MenuBarKilledAgent : public MenuBarFirstRunEndToEnd, public ::testing::WithParamInterface<KilledAgentSetup> {};

TEST_P(MenuBarKilledAgent, TheViewsSayItFailedAndWhy) {
  const bool userManager = GetParam().userManager;
  startTray(userManager);
  model_->startPolling(1h);
  finish(model_->installAgent());
  ASSERT_EQ(model_->notice(), std::nullopt) << model_->notice()->message << agentLog();
  // A status that ran into the client's time limit on a loaded machine is asked again.
  ASSERT_TRUE(spin(
      [&] {
        if (!model_->status()) finish(model_->refresh());
        return model_->status().has_value();
      },
      hang))
      << agentLog();
  if (GetParam().bookkeepingDelay) bin_.write("bookkeeping-delay", GetParam().bookkeepingDelay);

  ASSERT_EQ(::kill(agentHoldingTheLock(paths()), SIGKILL), 0);
  // Until the manager's account arrives the views may say less; they say it all once it has.
  const auto toldWhy = [&] {
    const MenuBarViewModel::ServiceSummary summary = model_->serviceSummary();
    return summary.phase == MenuBarViewModel::SharingPhase::failed && summary.note &&
           summary.note->find("signal 9") != std::string::npos;
  };
  const std::string restartNotice = "The service manager started the agent again after it stopped: ";
  const auto toldRestart = [&] { return model_->notice() && model_->notice()->message.starts_with(restartNotice); };
  // A tray held back past the manager's restart (5 s) reads the end once the next agent runs: the
  // views tell the failure until the tray finds that agent, and the restart notice tells it after.
  ASSERT_TRUE(spin([&] { return toldWhy() || (userManager && toldRestart()); }, 120s))
      << model_->serviceSummary().note.value_or("") << "\n"
      << agentLog() << standInRecords();
  if (toldWhy()) {
    const ViewsSay failed = whatTheViewsSay(*scene_);
    EXPECT_EQ(failed.popoverState, "Failed");
    EXPECT_EQ(failed.settingsState, "Failed");
    EXPECT_EQ(failed.popoverLine, failed.settingsNote);
    EXPECT_TRUE(failed.popoverLine.starts_with("Sharing stopped after an error: it was ended by signal 9")) << failed.popoverLine;
    EXPECT_TRUE(failed.popoverOffersStart && failed.settingsOffersStart);
    if (!userManager) return;
    // Failed while the manager waits to start the agent again, running once it has.
    EXPECT_NE(model_->agentServiceState(), AgentService::State::stopped);
    EXPECT_NE(failed.popoverLine.find("The service manager will start it again"), std::string::npos) << failed.popoverLine;
  }
  ASSERT_TRUE(spin([&] { return model_->status().has_value() && !model_->serviceSummary().note; }, hang))
      << (model_->status() ? "a status" : "no status") << "; note: " << model_->serviceSummary().note.value_or("none")
      << "; end told: " << (model_->agentEnd() ? "yes" : "no")
      << "; notice: " << (model_->notice() ? model_->notice()->message : "none")
      << "; state: " << model_->state().title() << "; phase title: " << model_->serviceSummary().title << "\n"
      << agentLog() << standInRecords();
  ASSERT_TRUE(model_->notice());
  const std::string notice = model_->notice()->message;
  // An agent just started may answer with a passing complaint (no snapshot yet, an overview that
  // ran into the time limit on a loaded machine): asked again until it serves.
  ASSERT_TRUE(spin(
      [&] {
        const bool running = std::holds_alternative<MenuBarAgentState::Running>(model_->state().value);
        if (!running) finish(model_->refresh());
        return running;
      },
      hang));
  const ViewsSay restarted = whatTheViewsSay(*scene_);
  EXPECT_EQ(restarted.popoverState, "Running");
  EXPECT_EQ(restarted.settingsState, "Running in the background");
  // The notice tells the last end before the agent answered again: the kill, or, when a test beside
  // this one took the port while the agent was down, the manager's restart that found it taken.
  ASSERT_TRUE(notice.starts_with(restartNotice)) << notice;
  const std::string reason = notice.substr(restartNotice.size());
  EXPECT_TRUE(reason.starts_with("it was ended by signal 9") ||
              (reason.starts_with("Failed to bind LAN API") && reason.find("Address already in use") != std::string::npos))
      << notice;
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, MenuBarKilledAgent,
                         ::testing::Values(KilledAgentSetup{"WithAUserManager", true, nullptr},
                                           KilledAgentSetup{"WithAUserManagerSlowToRecordTheEnd", true, "0.6"},
                                           KilledAgentSetup{"WithoutOne", false, nullptr}),
                         [](const ::testing::TestParamInfo<KilledAgentSetup>& setup) { return setup.param.name; });

// An agent whose run configuration holds a value it refuses ends at once, saying why: every view
// calls it failed with that line, whether the session started it (Start Sharing) or a manager
// that keeps starting it again after it was killed, where the reason follows the latest end.
class MenuBarBadConfiguration : public MenuBarFirstRunEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(MenuBarBadConfiguration, EveryViewSaysItFailedInTheAgentsWords) {
  const bool userManager = GetParam();
  startTray(userManager);
  model_->startPolling(1s);
  finish(model_->installAgent());
  ASSERT_EQ(model_->notice(), std::nullopt) << model_->notice()->message << agentLog();
  const std::filesystem::path config = paths().support / "agent-config.json";
  std::string text = readFile(config);
  const std::size_t interval = text.find("\"3600\"");
  ASSERT_NE(interval, std::string::npos) << text;
  text.replace(interval, 6, "\"banana\"");
  home_.write(std::filesystem::relative(config, home_.path()), text);
  const std::string refused = "Sharing stopped after an error: Invalid value for --scan-interval: banana";

  if (userManager) {
    ASSERT_EQ(::kill(agentHoldingTheLock(paths()), SIGKILL), 0);
    ASSERT_TRUE(spin([&] { return model_->serviceSummary().note.value_or("").find("signal 9") != std::string::npos; }, hang))
        << agentLog();
  } else {
    MenuBarServiceControl::live().stopAgent(paths());
    finish(model_->installAgent());
    ASSERT_TRUE(model_->notice() && model_->notice()->isError);
    EXPECT_EQ(model_->notice()->message,
              "Couldn't start sharing: the agent stopped right after it started: Invalid value for --scan-interval: banana");
  }
  ASSERT_TRUE(spin([&] { return model_->serviceSummary().note.value_or("").starts_with(refused); }, hang))
      << model_->serviceSummary().note.value_or("") << "\n" << agentLog();
  scene_->popover().appear();
  scene_->settings().appear();
  settle();
  const ViewsSay views = whatTheViewsSay(*scene_);
  EXPECT_EQ(views.popoverState, "Failed");
  EXPECT_EQ(views.settingsState, "Failed");
  EXPECT_TRUE(views.popoverLine.starts_with(refused)) << views.popoverLine;
  EXPECT_EQ(views.settingsNote, views.popoverLine);
  EXPECT_TRUE(views.popoverOffersStart && views.settingsOffersStart);
  if (userManager) {
    EXPECT_EQ(model_->agentServiceState(), AgentService::State::failed);
  }
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, MenuBarBadConfiguration, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& manager) {
                           return manager.param ? "WithAUserManager" : "WithoutOne";
                         });

// From Start Sharing until the agent answers, the views say it is starting, not that it is
// stopped or was never set up.
TEST_F(MenuBarFirstRunEndToEnd, StartSharingShowsStartingUntilTheAgentAnswers) {
  startTray(false);
  MenuBarPopover& popover = scene_->popover();
  popover.appear();
  ASSERT_TRUE(spin([&] { return model_->state() == MenuBarAgentState{MenuBarAgentState::NotSetUp{}}; }, hang));
  QPushButton* start = find<QPushButton>(popover, "menu-bar-banner-button");
  ASSERT_NE(start, nullptr);
  start->click();
  settle();
  const ViewsSay starting = whatTheViewsSay(*scene_);
  EXPECT_EQ(starting.popoverState, "Starting…");
  EXPECT_EQ(starting.settingsState, "Starting…");
  EXPECT_EQ(starting.popoverLine, "The agent is starting. This can take a moment.");
  EXPECT_FALSE(starting.popoverOffersStart || starting.settingsOffersStart);
  ASSERT_TRUE(spin([&] { return model_->status().has_value(); }, hang)) << agentLog();
  EXPECT_EQ(whatTheViewsSay(*scene_).popoverState, "Running");
}

// The unit is stopped while this setup's agent, started by hand, serves: both views say it runs,
// and neither offers a start that could only fail on the agent's state folder.
TEST_F(MenuBarFirstRunEndToEnd, AnAgentServingBesideAStoppedUnitRunsInEveryView) {
  startTray(true);
  finish(model_->installAgent());
  ASSERT_TRUE(model_->status().has_value()) << agentLog();
  standInSystemctlCall("stop");
  ASSERT_TRUE(spin([&] { return !MenuBarServiceControl::live().runningAgent(paths()); }, hang));
  MenuBarServiceControl::live(KESTROVA_AGENT_EXECUTABLE).startInBackground(paths(), installOptions_);
  ASSERT_TRUE(spin(
      [&] {
        finish(model_->refresh());
        return model_->status().has_value();
      },
      hang))
      << agentLog();
  scene_->settings().appear();
  scene_->popover().appear();
  ASSERT_TRUE(spin([&] { return model_->agentServiceState() == AgentService::State::stopped; }, hang));
  const ViewsSay views = whatTheViewsSay(*scene_);
  EXPECT_EQ(views.popoverState, "Running");
  EXPECT_EQ(views.settingsState, "Running in the background");
  EXPECT_FALSE(views.popoverOffersStart || views.settingsOffersStart);
}

// A pairing code stays while its agent is only slow to answer (stopped by SIGSTOP, its status
// request runs into the client's time limit), and ends once the agent is gone.
TEST_F(MenuBarFirstRunEndToEnd, APairingCodeOutlivesASlowAnswerAndEndsWithItsAgent) {
  startTray(false);
  welcomeToThePairingCode();
  const auto codeShown = [&] {
    return std::holds_alternative<MenuBarPairingState::Invite>(model_->pairing().value) ||
           std::holds_alternative<MenuBarPairingState::Ready>(model_->pairing().value);
  };
  ASSERT_TRUE(codeShown());
  const pid_t agent = agentHoldingTheLock(paths());
  ASSERT_EQ(::kill(agent, SIGSTOP), 0);
  ASSERT_TRUE(spin([&] { return everyThreadStopped(agent); }, hang));
  finish(model_->refresh());
  EXPECT_FALSE(model_->status().has_value());
  EXPECT_TRUE(codeShown()) << model_->pairing().value.index();
  // SIGKILL ends a stopped process too; once it is reaped, a further signal would find no process.
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_TRUE(spin(
      [&] {
        finish(model_->refresh());
        return !codeShown();
      },
      hang));
}

// Another setup's agent holds the port: the views say so and offer Start Sharing; a start that
// fails on the port reports it, and once the port is free a start that succeeds clears that.
TEST_F(MenuBarFirstRunEndToEnd, AnotherSetupsAgentOnThePortIsToldAsSuch) {
  startTray(false);
  // This setup exists (its token is there to be refused), and its agent does not run.
  finish(model_->installAgent());
  ASSERT_TRUE(model_->status().has_value()) << agentLog();
  MenuBarServiceControl::live().stopAgent(paths());
  TemporaryFolder otherHome;
  const AgentSetupPaths other = AgentSetupPaths::make(otherHome.path().string(), (otherHome / "data").string(),
                                                      (otherHome / "state").string());
  {
    ScopedEnvironment home("HOME", otherHome.path().string());
    ScopedEnvironment data("XDG_DATA_HOME", (otherHome / "data").string());
    ScopedEnvironment state("XDG_STATE_HOME", (otherHome / "state").string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (otherHome / "config").string());
    MenuBarServiceControl::live(KESTROVA_AGENT_EXECUTABLE).startInBackground(other, installOptions_);
  }
  const auto stopTheOther = [&] { MenuBarServiceControl::live().stopAgent(other); };
  struct StopAtEnd {
    std::function<void()> stop;
    ~StopAtEnd() { stop(); }
  } atEnd{stopTheOther};
  ASSERT_TRUE(spin(
      [&] {
        finish(model_->refresh());
        return std::holds_alternative<MenuBarAgentState::NeedsAttention>(model_->state().value);
      },
      hang));
  const ViewsSay taken = whatTheViewsSay(*scene_);
  const std::string said = "An agent set up for another user or folder answers on port " + std::to_string(httpPort_);
  EXPECT_TRUE(taken.popoverLine.starts_with(said)) << taken.popoverLine;
  EXPECT_EQ(taken.settingsNote, taken.popoverLine);
  EXPECT_TRUE(taken.popoverOffersStart && taken.settingsOffersStart);

  finish(model_->installAgent());
  ASSERT_TRUE(model_->notice() && model_->notice()->isError);
  stopTheOther();
  finish(model_->installAgent());
  ASSERT_TRUE(model_->status().has_value()) << agentLog();
  EXPECT_EQ(model_->notice(), std::nullopt) << model_->notice()->message;
}

}  // namespace menu_bar_first_run_end_to_end_test
}  // namespace kestrova::testing
