#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QTimer;
class QWidget;

namespace kestrova {

class MenuBarScene;

// Where the tray shows itself: its icon in the desktop's tray host when there is one, else the
// popover's content as a window of its own. The host may come later than the tray (a panel that
// starts after it at login): until then it is looked for every few seconds, and once it is there
// the icon takes over and the window goes. Closing the window ends the role only while it is the
// tray's one way in.
class MenuBarTrayPresence : public QObject {
 public:
  static constexpr int hostCheckMilliseconds = 2000;

  // `hostAvailable` tells whether an icon would show now; `quit` ends the role. Shows the icon or
  // the window at once.
  MenuBarTrayPresence(MenuBarScene& scene, std::function<bool()> hostAvailable, std::function<void()> quit);
  ~MenuBarTrayPresence() override;

  bool inTray() const;
  // The window of its own, while there is no icon; else null.
  QWidget* window() const;

  // Moves into a host that appeared; nothing when there is none yet or the icon shows already.
  void checkForHost();
  // Another start asked for the tray: the popover opens beside the icon, or the window comes to
  // the front.
  void bringForward();

 private:
  class Icon;
  class Window;

  void moveIntoTray();

  MenuBarScene& scene_;
  std::function<bool()> hostAvailable_;
  std::function<void()> quit_;
  std::unique_ptr<Icon> icon_;
  std::unique_ptr<Window> window_;
  QTimer* hostCheck_ = nullptr;
};

}  // namespace kestrova
