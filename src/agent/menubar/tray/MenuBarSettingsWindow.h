#pragma once

#include <QTabWidget>

#include "agent/pairing/AgentPairedDevicePayload.h"

namespace kestrova {

class MenuBarDialogs;
class MenuBarScene;
class MenuBarViewModel;

// The settings window: four tabs (General, Folders, Devices, Advanced), 520 × 380 pixels, drawn
// from the model and redrawn whenever it changes.
//
// Object names: "settings-service-text", "settings-service-button", "settings-open-at-login",
// "settings-notice", "settings-folder-row" (with "settings-stop-sharing"), "settings-folders-empty",
// "settings-add-folder", "settings-device-row" (with "settings-device-name",
// "settings-disconnect"), "settings-devices-empty", "settings-connect", "settings-address-row",
// "settings-check-public-ip", "settings-last-request", "settings-version", "settings-show-logs",
// "settings-restart-agent". Each tab's page is named "settings-general", "settings-folders",
// "settings-devices" and "settings-advanced"; its sections are group boxes ("settings-section").
class MenuBarSettingsWindow final : public QTabWidget {
 public:
  explicit MenuBarSettingsWindow(MenuBarScene& scene);

  // Each time the window comes on screen: the service state read afresh, then a refresh of the
  // status and, after it, of the devices.
  void appear();
  void redraw();

 private:
  void redrawGeneral(QWidget& page);
  void redrawFolders(QWidget& page);
  void redrawDevices(QWidget& page);
  void redrawAdvanced(QWidget& page);

  MenuBarScene& scene_;
};

// The folder panel and what follows a choice.
struct MenuBarFolderPicker {
  // Asks for a folder over `parent` (the window whose button asked); a chosen one is added with 5
  // attempts 2 s apart and the default bookmark. Cancelling does nothing.
  static void choose(MenuBarViewModel& model, MenuBarDialogs& dialogs, QWidget* parent);
};

struct MenuBarDeviceActions {
  // Asks "Disconnect “name”?" (the identifier when the name is empty); revokes the device only when
  // the user confirms.
  static void confirmDisconnect(const AgentPairedDevicePayload& device, MenuBarViewModel& model, MenuBarDialogs& dialogs,
                                QWidget* parent);
};

}  // namespace kestrova
