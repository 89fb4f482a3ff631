#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kestrova {

class MenuBarScene;

// The first-run flow, four steps in a window of its own: a greeting, the folders to share, the
// background service (installed, and the tray made a login item, as the step comes on screen),
// and the phone's connection with the app's store code and the pairing code. Steps only move
// forward; "Later" (steps 0 to 2) and "Done" (step 3) end the flow and record "welcomeCompleted"
// in the role's defaults suite. 620 × 520 pixels.
//
// Object names: "welcome-step" (its "step" property is the step), "welcome-primary",
// "welcome-later", "welcome-suggested-row" (a button; its "path" property is the folder, its
// "shared" property whether it is shared), "welcome-shared-row", "welcome-other-folder",
// "welcome-service-symbol", "welcome-service-text", "welcome-service-reason", "welcome-error" (an install that failed, with
// "welcome-retry" to try again), "welcome-notice", "welcome-store-qr", "welcome-pairing-qr",
// "welcome-connected".
class MenuBarWelcomeView final : public QWidget {
 public:
  // `close` closes the flow's window.
  MenuBarWelcomeView(MenuBarScene& scene, std::function<void()> close, bool installsAgent = true);

  int step() const { return step_; }
  void redraw();
  // The primary button's action: one step on, or the end of the flow after the last.
  void advance();
  void finish();

 private:
  bool primaryDisabled() const;
  void enterStep();
  // The background step's install; its failure is kept and shown until an attempt succeeds.
  void installInBackground();
  void turnOnLoginItem();
  void drawGreeting(QVBoxLayout& content);
  void drawFolders(QVBoxLayout& content);
  void drawBackground(QVBoxLayout& content);
  void drawConnect(QVBoxLayout& content);

  MenuBarScene& scene_;
  std::function<void()> close_;
  bool installsAgent_;
  int step_ = 0;
  std::optional<std::string> installError_;
  QVBoxLayout* content_ = nullptr;
  QHBoxLayout* dots_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* primary_ = nullptr;
};

class MenuBarWelcomeWindowController {
 public:
  static constexpr const char* welcomeCompletedKey = "welcomeCompleted";

  explicit MenuBarWelcomeWindowController(MenuBarScene& scene);
  ~MenuBarWelcomeWindowController();

  // True only when, tested in this order, the defaults hold no true "welcomeCompleted", the
  // service was never set up (it is neither running, stopped nor failed) and no script-installed agent's property list lies in the home folder.
  static bool shouldShow(MenuBarScene& scene);

  // Shows the window in front, making it on first use; a window already made keeps its step.
  void show();
  // Nothing before the first show().
  QWidget* window() const { return window_; }
  MenuBarWelcomeView* view() const { return view_; }

 private:
  MenuBarScene& scene_;
  QWidget* window_ = nullptr;  // owned here
  MenuBarWelcomeView* view_ = nullptr;
};

}  // namespace kestrova
