#pragma once

#include <QWidget>

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace kestrova {

class MenuBarScene;

// The panel that hangs from the tray icon: the product's name with the agent's state, a banner
// while the background service is not set up, the connected devices, the shared folders, the last
// notice, the gear menu and the button that opens the pairing window. 320 pixels wide, as high as
// its content. It redraws itself whenever the model changes.
//
// Object names, for tests and accessibility: "menu-bar-state" (the state's title),
// "menu-bar-state-dot", "menu-bar-detail", "menu-bar-banner", "menu-bar-banner-text",
// "menu-bar-banner-button", "menu-bar-device-row" (with "menu-bar-device-name" and
// "menu-bar-device-icon" inside), "menu-bar-devices-empty", "menu-bar-folder-row" (with
// "menu-bar-folder-icon" and "menu-bar-folder-subtitle"), "menu-bar-folders-empty",
// "menu-bar-add-folder", "menu-bar-notice", "menu-bar-gear", "menu-bar-connect".
class MenuBarPopover final : public QWidget {
 public:
  explicit MenuBarPopover(MenuBarScene& scene);

  // Each time the panel opens: the service state read afresh, then a refresh of the status and,
  // after it, of the devices.
  void appear();
  // Draws the model's current state.
  void redraw();

  QMenu& gearMenu() { return *gearMenu_; }

 private:
  void redrawHeader();
  void redrawBody();

  MenuBarScene& scene_;
  QLabel* stateDot_ = nullptr;
  QLabel* stateTitle_ = nullptr;
  QToolButton* gear_ = nullptr;
  QMenu* gearMenu_ = nullptr;
  QVBoxLayout* body_ = nullptr;  // rebuilt on every redraw
};

}  // namespace kestrova
