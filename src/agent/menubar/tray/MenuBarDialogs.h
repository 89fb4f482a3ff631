#pragma once

#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace kestrova {

// The modal questions the windows ask the user: the folder panel and the warning alert. Both
// return only once the user has answered; tests answer them through a double. Each sits whole on
// the screen: over its parent when that is a window on screen, else in the middle of the screen
// (a closing popover or the tray icon's anchor is no parent for a dialog).
class MenuBarDialogs {
 public:
  struct FolderPanel {
    std::string title;
    std::string prompt;  // the confirm button
    std::string message;
    QWidget* parent = nullptr;  // the window that asks
  };
  struct Alert {
    std::string message;
    std::string informativeText;
    std::string confirmButton;  // the first button; a destructive action
    std::string cancelButton;
    QWidget* parent = nullptr;  // the window that asks
  };

  virtual ~MenuBarDialogs() = default;
  // One existing folder, or nothing when the user cancels. New folders may be made in the panel,
  // which opens in the user's home folder.
  virtual std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) = 0;
  // True only when the user presses the confirm button.
  virtual bool confirm(const Alert& alert) = 0;
};

// QFileDialog and a warning QMessageBox.
class LiveMenuBarDialogs final : public MenuBarDialogs {
 public:
  std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override;
  bool confirm(const Alert& alert) override;
};

}  // namespace kestrova
