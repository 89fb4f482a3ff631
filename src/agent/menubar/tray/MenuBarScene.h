#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "agent/menubar/MenuBarViewModel.h"
#include "agent/menubar/tray/MenuBarDialogs.h"

class QMenu;
class QObject;

namespace kestrova {

class MenuBarPopover;
class MenuBarSettingsWindow;
class MenuBarPairingWindowController;
class MenuBarWelcomeWindowController;

// The tray's windows around the one view model: the popover, the settings window, the pairing
// window and the welcome flow, each made on first use and kept until the scene goes. Everything
// here runs on the Qt application's thread, which is also the model's main executor.
class MenuBarScene {
 public:
  // What the windows take from outside the model.
  struct Environment {
    MenuBarDialogs* dialogs = nullptr;  // outlives the scene
    std::function<AgentService::State()> serviceState;
    std::function<Date()> now;
    // The setup's standard paths for the user's home folder.
    std::function<AgentSetupPaths()> setupPaths;
    // The role's defaults suite, where the welcome flow records that it was completed. May be
    // null: the flow is then offered at every start.
    std::shared_ptr<UserDefaults> defaults;
    // The user's Documents, Desktop and Downloads folders, those the desktop names.
    std::function<std::vector<std::filesystem::path>()> suggestedFolders;
    // Ends the application.
    std::function<void()> quit;

    // The desktop's: the service manager, the system clock, the role's defaults suite and the XDG
    // user folders; quitting leaves the Qt event loop.
    static Environment live(MenuBarDialogs& dialogs);
  };

  MenuBarScene(MenuBarViewModel& model, Environment environment);
  ~MenuBarScene();

  MenuBarViewModel& model() { return model_; }
  const Environment& environment() const { return environment_; }

  MenuBarPopover& popover();
  MenuBarSettingsWindow& settings();
  MenuBarPairingWindowController& pairing();
  MenuBarWelcomeWindowController& welcome();

  // Shows the settings window in front.
  void openSettings();
  // The gear menu's items, in order: Settings…, Check for Updates… (only with an updater), Show
  // Logs, Restart Agent, a separator, Quit (Ctrl+Q). The popover's gear button and the tray icon's
  // context menu both hold them.
  void fillGearMenu(QMenu& menu);

  // At launch: polling every 10 s, the service state, the takeover of a script-installed agent,
  // then the welcome flow when it should show. Returns at once; the steps after the takeover run
  // once it has finished.
  void startUp();

 private:
  MenuBarViewModel& model_;
  Environment environment_;
  std::unique_ptr<MenuBarPopover> popover_;
  std::unique_ptr<MenuBarSettingsWindow> settings_;
  std::unique_ptr<MenuBarPairingWindowController> pairing_;
  std::unique_ptr<MenuBarWelcomeWindowController> welcome_;
};

// Runs `then` on the Qt thread once `operation` is ready, unless `context` is gone by then. The
// model's futures become ready on its main executor, which is this same thread, so they are
// looked at from the event loop rather than waited for.
void whenReady(QObject& context, std::future<void> operation, std::function<void()> then);

}  // namespace kestrova
