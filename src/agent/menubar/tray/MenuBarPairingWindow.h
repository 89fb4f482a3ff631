#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kestrova {

class MenuBarViewModel;

// Where the user connects a phone: the pairing invitation as a QR code, how long it stays valid,
// and the phone's name once it has paired. It draws the model's pairing state alone.
//
// Object names: "pairing-qr-code" (the code, an image label), "pairing-qr-failed" (tag 55 in its
// place), "pairing-progress", "pairing-waiting" (the expiry line), "pairing-connected",
// "pairing-error", "pairing-new-code", "pairing-copy-code".
class MenuBarPairingView final : public QWidget {
 public:
  explicit MenuBarPairingView(MenuBarViewModel& model);

  void redraw();

 private:
  MenuBarViewModel& model_;
  QVBoxLayout* content_ = nullptr;  // the 240-pixel square, rebuilt on every redraw
  QLabel* waiting_ = nullptr;
  QPushButton* newCode_ = nullptr;
  QPushButton* copyCode_ = nullptr;
};

// The one pairing window of the process. It is made on the first show() and only hidden when the
// user closes it (its close button or Escape); closing stops the model's following of the invitation.
class MenuBarPairingWindowController {
 public:
  explicit MenuBarPairingWindowController(MenuBarViewModel& model);
  ~MenuBarPairingWindowController();

  // Shows the window in front (making it the first time) and asks the model for a new code, on
  // every call.
  void show();
  // Nothing before the first show().
  QWidget* window() const { return window_; }

 private:
  MenuBarViewModel& model_;
  QWidget* window_ = nullptr;  // owned here; deleted with the controller
};

}  // namespace kestrova
