// Pictures of the tray's windows as the user meets them, for looking at rather than for testing:
// the popover, every settings tab, the pairing window and the four welcome steps, each grabbed
// from the live view model of this environment (the agent its KESTROVA_MENU_BAR_* variables and
// XDG folders name). scripts/tray-screenshots starts an agent for it in a folder of its own.
//
//   kestrova_tray_screenshots FOLDER [PREFIX [MODE]]
//
// writes FOLDER/PREFIXpopover.png and, without a PREFIX, settings-general.png ... welcome-3.png,
// show-logs.png (the notice of Show Logs where nothing can open a folder), pairing-agent-stopped.png
// (the pairing window once the agent that made its code has gone; the agent is stopped for it),
// nested-folder-refused.png (the popover once a folder inside a shared one was chosen) and
// tray-icons.png (the tray icon of each state at 16, 22 and 24 pixels, on a light and a dark
// panel). A PREFIX names a second pass ("stopped-", "not-set-up-"), which adds the General and
// Folders tabs, the welcome's folder step and the pairing window. The settings pictures carry the
// window's title in a strip above. Without a MODE the welcome flow is drawn without installing
// anything: no service is registered and no login item made.
//
// MODE "start" goes through the welcome as a new user does, Start Sharing included, with the agent
// named by $KESTROVA_SCREENS_AGENT as the program it installs (on the port of the environment and
// $KESTROVA_SCREENS_HTTPS_PORT): it writes PREFIXwelcome-2.png (the background step once the start
// is over), PREFIXpopover.png and PREFIXsettings-general.png. MODE "start-then-stop" then also
// runs `systemctl --user stop` on the agent's unit and writes the same three with "stopped-" after
// the prefix. MODE "start-then-kill" instead ends the agent with SIGKILL once it serves and writes
// the popover and the General tab with "killed-" after the prefix once the tray has learnt of it
// (under a service manager: the failed unit, before the manager starts it again). Every start also
// writes PREFIXstarting-popover.png, the popover as Start Sharing begins.

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QThread>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "agent/menubar/LiveMenuBarSystemActions.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "agent/setup/AgentInstalledProgram.h"
#include "agent/menubar/tray/MenuBarDialogs.h"
#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/MenuBarPairingWindow.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"
#include "agent/menubar/tray/QtMenuBarExecutor.h"

namespace {

using namespace std::chrono_literals;
using kestrova::MenuBarPairingState;

// Runs the event loop until `done` holds or `patience` has passed.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = 10s) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > patience.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  return true;
}

void finish(std::future<void> operation) {
  spinUntil([&] { return operation.wait_for(0s) == std::future_status::ready; }, 30s);
}

bool save(QWidget& widget, const std::filesystem::path& file) {
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  const bool saved = widget.grab().save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

// The window with a strip above it that holds its title, as a window manager's title bar would:
// offscreen there is none, and the title is worth seeing too.
bool saveWithTitle(QWidget& widget, const std::filesystem::path& file) {
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  const QPixmap content = widget.grab();
  constexpr int titleHeight = 28;
  QImage framed(content.width(), content.height() + titleHeight, QImage::Format_ARGB32);
  framed.fill(QColor(0xd8, 0xd8, 0xd8));
  QPainter painter(&framed);
  painter.setPen(Qt::black);
  painter.drawText(QRect(0, 0, content.width(), titleHeight), Qt::AlignCenter, widget.window()->windowTitle());
  painter.drawPixmap(0, titleHeight, content);
  painter.end();
  const bool saved = framed.save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

// One row per panel colour, one column per state and size: what a tray host would show.
bool saveTrayIcons(const std::filesystem::path& file) {
  using State = kestrova::MenuBarAgentState;
  const State states[] = {State{State::Running{1}},  State{State::DiskLow{1}},
                          State{State::NeedsAttention{{kestrova::MenuBarAgentIssue::TokenMissing{}}}},
                          State{State::Checking{}}, State{State::RecoveringFromSleep{}}, State{State::Stopped{}},
                          State{State::NotSetUp{}}};
  const int sizes[] = {16, 22, 24};
  const QColor panels[] = {QColor(0xf0, 0xf0, 0xf0), QColor(0x2b, 0x2b, 0x2b)};
  constexpr int cell = 32;
  QImage strip(cell * static_cast<int>(std::size(states) * std::size(sizes)), cell * 2, QImage::Format_ARGB32);
  QPainter painter(&strip);
  for (int row = 0; row < 2; ++row) {
    painter.fillRect(0, row * cell, strip.width(), cell, panels[row]);
    int column = 0;
    for (const State& state : states) {
      for (const int side : sizes) {
        const QPixmap icon = kestrova::MenuBarIcons::trayIcon(state).pixmap(side, side);
        painter.drawPixmap(column * cell + (cell - side) / 2, row * cell + (cell - side) / 2, icon);
        ++column;
      }
    }
  }
  painter.end();
  const bool saved = strip.save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

bool pairingSettled(const MenuBarPairingState& pairing) {
  return !std::holds_alternative<MenuBarPairingState::Idle>(pairing.value) &&
         !std::holds_alternative<MenuBarPairingState::Loading>(pairing.value);
}

// The tray as it runs for the user, but installing the agent this script built, on the ports of
// the environment, without reaching beyond this machine (no router mapping, no relay).
kestrova::MenuBarViewModel::Dependencies screenDependencies(kestrova::MenuBarExecutor& executor) {
  auto dependencies = kestrova::MenuBarViewModel::Dependencies::live(executor);
  if (const char* agent = std::getenv("KESTROVA_SCREENS_AGENT")) {
    dependencies.service = kestrova::MenuBarServiceControl::live(agent);
    // Open at Login installs the agent too: that agent, never this picture tool in its place.
    auto system = kestrova::LiveMenuBarSystemActions::liveOptions();
    system.installProgram = [program = std::filesystem::path(agent)] {
      kestrova::AgentInstalledProgram::install(
          kestrova::AgentSetupPaths::standard(kestrova::AgentSetupPaths::userHomeDirectory()), program);
    };
    dependencies.system = std::make_shared<kestrova::LiveMenuBarSystemActions>(system);
  }
  dependencies.installOptions.httpPort = dependencies.configuration.agentHTTPPort;
  if (const char* https = std::getenv("KESTROVA_SCREENS_HTTPS_PORT")) {
    dependencies.installOptions.httpsPort = static_cast<std::uint16_t>(std::atoi(https));
  }
  dependencies.installOptions.upnp = false;
  dependencies.installOptions.relayBaseURL = std::nullopt;
  dependencies.startAnswerLimit = 60s;
  return dependencies;
}

// Ends the agent that holds the state folder, as a user's kill would.
void stopTheAgent(int signal = SIGTERM) {
  const auto paths = kestrova::AgentSetupPaths::standard(kestrova::AgentSetupPaths::userHomeDirectory());
  std::ifstream lock(paths.support / "Agent" / kestrova::MenuBarServiceControl::agentLockFileName);
  long pid = 0;
  if (lock >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [PREFIX]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string prefix = argc > 2 ? argv[2] : "";
  const std::string mode = argc > 3 ? argv[3] : "";
  std::filesystem::create_directories(folder);

  QApplication application(argc, argv);
  kestrova::QtMenuBarExecutor executor;
  kestrova::LiveMenuBarDialogs dialogs;
  kestrova::MenuBarViewModel model(screenDependencies(executor));
  kestrova::MenuBarScene scene(model, kestrova::MenuBarScene::Environment::live(dialogs));
  bool allSaved = true;

  if (mode == "start" || mode == "start-then-stop" || mode == "start-then-kill" || mode == "start-then-freeze" ||
      mode == "start-then-bad-config" || mode == "start-then-disable") {
    // The agent's end is learnt as it happens; the poll is left far away.
    if (mode == "start-then-kill") model.startPolling(1h);
    // Get Started, the suggested folders as they are, Continue: the background step starts sharing.
    model.setAgentServiceState(scene.environment().serviceState());
    kestrova::MenuBarWelcomeView welcome(scene, [] {}, true);
    welcome.setWindowTitle("Kestrova");
    welcome.show();
    welcome.advance();
    welcome.advance();
    spinUntil([&] { return model.isInstallingAgent(); }, 5s);
    {
      kestrova::MenuBarPopover& popover = scene.popover();
      popover.show();
      allSaved &= save(popover, folder / (prefix + "starting-popover.png"));
      popover.hide();
    }
    spinUntil([&] { return !model.isInstallingAgent(); }, 240s);
    allSaved &= save(welcome, folder / (prefix + "welcome-2.png"));
    const auto views = [&](const std::string& name) {
      kestrova::MenuBarPopover& popover = scene.popover();
      popover.show();
      popover.appear();
      finish(model.refresh());
      allSaved &= save(popover, folder / (name + "popover.png"));
      popover.hide();
      kestrova::MenuBarSettingsWindow& settings = scene.settings();
      settings.setCurrentIndex(0);
      settings.show();
      settings.appear();
      finish(model.refresh());
      allSaved &= saveWithTitle(settings, folder / (name + "settings-general.png"));
      settings.hide();
    };
    views(prefix);
    if (mode == "start-then-stop") {
      if (std::system("systemctl --user stop kestrova-agent.service") != 0) allSaved = false;
      views(prefix + "stopped-");
    }
    using SharingPhase = kestrova::MenuBarViewModel::SharingPhase;
    if (mode == "start-then-freeze") {
      // Frozen, not ended: it holds its state folder and answers nothing.
      stopTheAgent(SIGSTOP);
      allSaved &= spinUntil(
          [&] {
            finish(model.refresh());
            return model.serviceSummary().phase == SharingPhase::unresponsive;
          },
          60s);
      views(prefix + "frozen-");
      stopTheAgent(SIGKILL);
    }
    if (mode == "start-then-bad-config") {
      // A run configuration with a value the agent refuses: the session's agent is started again by
      // Start Sharing, the manager's is killed and started again by the manager.
      const auto paths = kestrova::AgentSetupPaths::standard(kestrova::AgentSetupPaths::userHomeDirectory());
      const std::filesystem::path config = paths.support / "agent-config.json";
      std::string text;
      {
        std::ifstream in(config);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (const auto at = text.find("\"3600\""); at != std::string::npos) text.replace(at, 6, "\"banana\"");
      std::ofstream(config, std::ios::trunc) << text;
      model.startPolling(1s);
      if (model.agentServiceState() == kestrova::AgentService::State::unavailable) {
        stopTheAgent(SIGTERM);
        spinUntil([&] { return !kestrova::MenuBarServiceControl::live().runningAgent(paths); }, 30s);
        finish(model.installAgent());
      } else {
        stopTheAgent(SIGKILL);
      }
      allSaved &= spinUntil([&] { return model.serviceSummary().note.value_or("").find("banana") != std::string::npos; }, 60s);
      views(prefix + "bad-config-");
    }
    if (mode == "start-then-disable") {
      if (std::system("systemctl --user disable --now kestrova-agent.service") != 0) allSaved = false;
      views(prefix + "disabled-");
    }
    if (mode == "start-then-kill") {
      stopTheAgent(SIGKILL);
      using Phase = kestrova::MenuBarViewModel::SharingPhase;
      allSaved &= spinUntil([&] { return model.serviceSummary().phase == Phase::failed; }, 60s);
      kestrova::MenuBarPopover& popover = scene.popover();
      popover.show();
      allSaved &= save(popover, folder / (prefix + "killed-popover.png"));
      popover.hide();
      kestrova::MenuBarSettingsWindow& settings = scene.settings();
      settings.setCurrentIndex(0);
      settings.show();
      allSaved &= saveWithTitle(settings, folder / (prefix + "killed-settings-general.png"));
      settings.hide();
    }
    return allSaved ? 0 : 1;
  }

  kestrova::MenuBarPopover& popover = scene.popover();
  popover.show();
  popover.appear();
  finish(model.refresh());
  finish(model.refreshDevices());
  allSaved &= save(popover, folder / (prefix + "popover.png"));
  if (!prefix.empty()) {
    // A second pass (the agent stopped, or not set up yet): the popover, the General tab and the
    // welcome's folder step, which ticks the folders of the roots file.
    popover.hide();
    kestrova::MenuBarSettingsWindow& settings = scene.settings();
    settings.show();
    settings.appear();
    finish(model.refresh());
    allSaved &= saveWithTitle(settings, folder / (prefix + "settings-general.png"));
    settings.setCurrentIndex(1);
    allSaved &= saveWithTitle(settings, folder / (prefix + "settings-folders.png"));
    settings.hide();
    kestrova::MenuBarWelcomeView welcome(scene, [] {}, false);
    welcome.show();
    welcome.advance();
    allSaved &= save(welcome, folder / (prefix + "welcome-1.png"));
    welcome.hide();
    // Connect iPhone… with no agent to ask: what the window says instead of a code.
    scene.pairing().show();
    spinUntil([&] { return pairingSettled(model.pairing()); });
    allSaved &= save(*scene.pairing().window(), folder / (prefix + "pairing.png"));
    return allSaved ? 0 : 1;
  }

  kestrova::MenuBarSettingsWindow& settings = scene.settings();
  settings.show();
  settings.appear();
  finish(model.refresh());
  const char* tabs[] = {"general", "folders", "devices", "advanced"};
  for (int tab = 0; tab < settings.count() && tab < 4; ++tab) {
    settings.setCurrentIndex(tab);
    allSaved &= saveWithTitle(settings, folder / ("settings-" + std::string(tabs[tab]) + ".png"));
  }
  settings.hide();

  scene.pairing().show();
  spinUntil([&] { return pairingSettled(model.pairing()); });
  allSaved &= save(*scene.pairing().window(), folder / "pairing.png");
  scene.pairing().window()->hide();
  model.cancelPairingPolling();

  kestrova::MenuBarWelcomeView welcome(scene, [] {}, false);
  welcome.setWindowTitle("Kestrova");
  welcome.show();
  for (int step = 0; step < 4; ++step) {
    if (step == 3) spinUntil([&] { return pairingSettled(model.pairing()); });
    allSaved &= save(welcome, folder / ("welcome-" + std::to_string(step) + ".png"));
    if (step < 3) welcome.advance();
  }
  model.cancelPairingPolling();
  welcome.hide();

  // A folder inside a shared one: refused, and the popover says it is shared already.
  {
    const char* home = std::getenv("HOME");
    const std::filesystem::path nested = std::filesystem::path(home != nullptr ? home : "/") / "Documents" / "Letters";
    finish(model.addFolder(nested, std::nullopt, 1s, 1));
    popover.show();
    allSaved &= save(popover, folder / "nested-folder-refused.png");
    popover.hide();
  }

  // Show Logs with no file manager on the bus and no xdg-open: the popover says where they are.
  model.showLogs();
  popover.show();
  allSaved &= save(popover, folder / "show-logs.png");
  popover.hide();

  // A code on show, then its agent stops: the window says the code no longer works.
  scene.pairing().show();
  spinUntil([&] { return pairingSettled(model.pairing()); });
  stopTheAgent();
  spinUntil([&] {
    finish(model.refresh());
    return std::holds_alternative<MenuBarPairingState::Failed>(model.pairing().value);
  }, 30s);
  allSaved &= save(*scene.pairing().window(), folder / "pairing-agent-stopped.png");
  scene.pairing().window()->hide();

  allSaved &= saveTrayIcons(folder / "tray-icons.png");
  return allSaved ? 0 : 1;
}
