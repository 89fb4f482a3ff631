/*
 * Creates the tray's windows on demand, supplies them with the desktop's clock, paths and service
 * state, and starts the model's work at launch. Each accessor makes its window on the first call
 * and returns the same one afterwards, so callers need no order among them. whenReady() links the
 * model's futures to the user interface: it looks at them from a timer and calls the next step,
 * which startUp() uses to hold back the welcome flow.
 */
#include "agent/menubar/tray/MenuBarScene.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <chrono>

#include "agent/menubar/MenuBarUpdater.h"
#include "agent/menubar/tray/MenuBarPairingWindow.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"
#include "agent/menubar/tray/MenuBarWidgets.h"
#include "agent/menubar/MenuBarServiceControl.h"

namespace kestrova {

using namespace std::chrono_literals;

void whenReady(QObject& context, std::future<void> operation, std::function<void()> then) {
  // A future can only be moved, not copied. Holding it through a shared pointer keeps the lambda
  // that captures it copyable.
  auto pending = std::make_shared<std::future<void>>(std::move(operation));
  // The timer is a child of the context and dies with it, which is what keeps `then` from running
  // after the context is gone.
  auto* timer = new QTimer(&context);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, &context, [timer, pending, then = std::move(then)] {
    // A wait of zero only asks and does not block the event loop. An operation that ended with an
    // exception counts as ready too, and `then` runs for it as well, since the result is not
    // fetched here.
    if (pending->wait_for(0s) != std::future_status::ready) return;
    // Stopped before `then` runs: that step may open a dialog with its own event loop, in which a
    // running timer would fire again. The deletion is deferred because this code is called from
    // the timer's own signal.
    timer->stop();
    timer->deleteLater();
    then();
  });
  timer->start();
}

MenuBarScene::Environment MenuBarScene::Environment::live(MenuBarDialogs& dialogs) {
  Environment environment;
  environment.dialogs = &dialogs;
  environment.serviceState = MenuBarServiceControl::live().state;
  environment.now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  environment.setupPaths = [] { return AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory()); };
  environment.defaults = UserDefaults::suite(MenuBarViewModel::defaultsSuiteName);
  environment.suggestedFolders = [] {
    std::vector<std::filesystem::path> folders;
    const QStandardPaths::StandardLocation locations[] = {QStandardPaths::DocumentsLocation, QStandardPaths::DesktopLocation,
                                                          QStandardPaths::DownloadLocation};
    for (const auto location : locations) {
      const QStringList found = QStandardPaths::standardLocations(location);
      // Only the first folder of each kind is taken, and a kind without one is left out, so the
      // list holds between none and three.
      if (!found.isEmpty()) folders.emplace_back(found.front().toStdString());
    }
    return folders;
  };
  environment.quit = [] { QApplication::quit(); };
  return environment;
}

MenuBarScene::MenuBarScene(MenuBarViewModel& model, Environment environment)
    : model_(model), environment_(std::move(environment)) {}

// Defined here, where the window classes are complete: the unique_ptr members need the full types
// to delete them.
MenuBarScene::~MenuBarScene() = default;

MenuBarPopover& MenuBarScene::popover() {
  if (!popover_) popover_ = std::make_unique<MenuBarPopover>(*this);
  return *popover_;
}

MenuBarSettingsWindow& MenuBarScene::settings() {
  if (!settings_) settings_ = std::make_unique<MenuBarSettingsWindow>(*this);
  return *settings_;
}

MenuBarPairingWindowController& MenuBarScene::pairing() {
  if (!pairing_) pairing_ = std::make_unique<MenuBarPairingWindowController>(model_);
  return *pairing_;
}

MenuBarWelcomeWindowController& MenuBarScene::welcome() {
  if (!welcome_) welcome_ = std::make_unique<MenuBarWelcomeWindowController>(*this);
  return *welcome_;
}

// The window is brought up first with what the model already holds; appear() then starts the
// refresh that updates it.
void MenuBarScene::openSettings() {
  MenuBarSettingsWindow& window = settings();
  window.show();
  window.raise();
  window.activateWindow();
  window.appear();
}

void MenuBarScene::fillGearMenu(QMenu& menu) {
  QAction* settingsItem = menu.addAction(tray::qt(MenuBarText::settings));
  QObject::connect(settingsItem, &QAction::triggered, &menu, [this] { openSettings(); });
  MenuBarUpdater& updater = MenuBarUpdater::shared();
  if (updater.isAvailable()) {
    QAction* check = menu.addAction(tray::qt(MenuBarText::checkForUpdates));
    // Read when the menu is filled and not followed afterwards.
    check->setEnabled(updater.canCheckForUpdates());
    QObject::connect(check, &QAction::triggered, &menu, [&updater] { updater.checkForUpdates(); });
  }
  QAction* logs = menu.addAction(tray::qt(MenuBarText::showLogs));
  QObject::connect(logs, &QAction::triggered, &menu,
                   [this] { model_.showLogs(); });
  QAction* restart = menu.addAction(tray::qt(MenuBarText::restartAgent));
  QObject::connect(restart, &QAction::triggered, &menu, [this] { (void)model_.restartAgent(); });
  menu.addSeparator();
  QAction* quit = menu.addAction(tray::qt(MenuBarText::quit));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QAction::triggered, &menu, [this] { environment_.quit(); });
}

void MenuBarScene::startUp() {
  model_.startPolling(10s);
  model_.setAgentServiceState(environment_.serviceState());
  // The popover outlives every step here; it is only the anchor of the wait.
  whenReady(popover(), model_.migrateScriptInstallIfNeeded(environment_.setupPaths()), [this] {
    // Asked only after the migration has ended, so the answer rests on the state the migration
    // left behind.
    if (MenuBarWelcomeWindowController::shouldShow(*this)) welcome().show();
  });
}

}  // namespace kestrova
