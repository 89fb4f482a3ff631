// Pictures of the tray's windows as the user meets them, for looking at rather than for testing:
// the popover, every settings tab, the pairing window and the four welcome steps, each grabbed
// from the live view model of this environment (the agent its KESTROVA_MENU_BAR_* variables and
// XDG folders name). scripts/tray-screenshots starts an agent for it in a folder of its own.
//
//   kestrova_tray_screenshots FOLDER [PREFIX]
//
// writes FOLDER/PREFIXpopover.png and, without a PREFIX, settings-general.png ... welcome-3.png and
// tray-icons.png (the tray icon of each state at 16, 22 and 24 pixels, on a light and a dark
// panel); a PREFIX names a second pass ("stopped-", "not-set-up-"), which adds only the General tab
// and the welcome's folder step. The settings pictures carry the window's title in a strip above.
// The welcome flow is drawn without installing anything: no service is registered and no login
// item made.

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QTabWidget>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "agent/menubar/MenuBarViewModel.h"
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
                          State{State::Checking{}}, State{State::RecoveringFromSleep{}}, State{State::Stopped{}}};
  const int sizes[] = {16, 22, 24};
  const QColor panels[] = {QColor(0xf0, 0xf0, 0xf0), QColor(0x2b, 0x2b, 0x2b)};
  constexpr int cell = 32;
  QImage strip(cell * 18, cell * 2, QImage::Format_ARGB32);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [PREFIX]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string prefix = argc > 2 ? argv[2] : "";
  std::filesystem::create_directories(folder);

  QApplication application(argc, argv);
  kestrova::QtMenuBarExecutor executor;
  kestrova::LiveMenuBarDialogs dialogs;
  kestrova::MenuBarViewModel model(kestrova::MenuBarViewModel::Dependencies::live(executor));
  kestrova::MenuBarScene scene(model, kestrova::MenuBarScene::Environment::live(dialogs));
  bool allSaved = true;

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
    settings.hide();
    kestrova::MenuBarWelcomeView welcome(scene, [] {}, false);
    welcome.show();
    welcome.advance();
    allSaved &= save(welcome, folder / (prefix + "welcome-1.png"));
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
  allSaved &= saveTrayIcons(folder / "tray-icons.png");
  return allSaved ? 0 : 1;
}
