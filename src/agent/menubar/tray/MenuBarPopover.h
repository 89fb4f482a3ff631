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
// notice, the gear menu and the button that opens the pairing window. Always `fixedWidth` pixels wide,
// as high as its content: long texts wrap and long names are shortened in the middle, so nothing
// the agent reports can widen it. It redraws itself whenever the model changes.
//
// Object names, for tests and accessibility: "menu-bar-state" (the state's title),
// "menu-bar-state-dot", "menu-bar-detail", "menu-bar-banner", "menu-bar-banner-text",
// "menu-bar-banner-detail", "menu-bar-banner-button", "menu-bar-device-row" (with
// "menu-bar-device-name" and "menu-bar-device-icon" inside), "menu-bar-devices-empty",
// "menu-bar-folder-row" (with "menu-bar-folder-icon", "menu-bar-folder-name" and
// "menu-bar-folder-subtitle"), "menu-bar-folders-empty",
// "menu-bar-add-folder", "menu-bar-notice", "menu-bar-gear", "menu-bar-connect".
class MenuBarPopover final : public QWidget {
 public:
  static constexpr int fixedWidth = 320;

  explicit MenuBarPopover(MenuBarScene& scene);

  // Where a panel of `size` goes for a tray icon at `anchor`: centred below it, or above it when
  // there is no room below, and always inside `room` (the screen's available geometry) as far as
  // the panel fits in it.
  static QRect placement(const QRect& anchor, const QSize& size, const QRect& room);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // Each time the panel opens: the service state read afresh, then a refresh of the status and,
  // after it, of the devices.
  void appear();
  // Draws the model's current state.
  void redraw();

  QMenu& gearMenu() { return *gearMenu_; }

 protected:
  bool event(QEvent* event) override;

 private:
  // The fixed width and the height the content needs; kept inside its screen when open there.
  void fitToContent();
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
