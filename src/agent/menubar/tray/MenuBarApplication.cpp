#include "agent/menubar/tray/MenuBarApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <algorithm>
#include <csignal>

#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarWidgets.h"
#include "agent/menubar/tray/QtMenuBarExecutor.h"

namespace kestrova {

namespace {

// Written by the signal handler, read by the event loop: the only safe way out of a handler.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop from within it.
void quitOnStopSignals(QObject& context) {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &context);
  QObject::connect(notifier, &QSocketNotifier::activated, &context, [] {
    char byte = 0;
    while (::read(stopPipe[0], &byte, 1) > 0) {
    }
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The tray icon: its symbol follows the agent's state, a click opens the popover beside it, and
// its context menu holds the gear menu's items.
class MenuBarTrayIcon {
 public:
  explicit MenuBarTrayIcon(MenuBarScene& scene) : scene_(scene) {
    scene_.fillGearMenu(menu_);
    icon_.setContextMenu(&menu_);
    MenuBarPopover& popover = scene_.popover();
    popover.setWindowFlags(Qt::Popup);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &popover, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showPopover();
    });
    tray::follow(scene_.model(), popover, [this] { redraw(); });
    redraw();
    icon_.show();
  }

 private:
  void redraw() {
    const MenuBarAgentState& state = scene_.model().state();
    icon_.setIcon(MenuBarIcons::trayIcon(state));
    icon_.setToolTip(tray::qt(MenuBarBrand::name() + ": " + state.title()));
  }

  void showPopover() {
    MenuBarPopover& popover = scene_.popover();
    // Next to the icon when the host tells where it is, else at the pointer; inside the screen.
    QRect anchor = icon_.geometry();
    if (anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen* screen = QApplication::screenAt(anchor.center());
    if (screen == nullptr) screen = QApplication::primaryScreen();
    const QSize size = popover.sizeHint();
    const QRect frame = screen != nullptr ? MenuBarPopover::placement(anchor, size, screen->availableGeometry())
                                          : QRect(anchor.bottomLeft(), size);
    popover.setGeometry(frame);
    popover.show();
    popover.appear();
  }

  MenuBarScene& scene_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

// Without a tray host: the popover's content as a window of its own, whose closing ends the role.
class StandaloneWindow final : public QWidget {
 public:
  explicit StandaloneWindow(MenuBarScene& scene) {
    setWindowTitle(tray::qt(MenuBarBrand::name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    MenuBarPopover& popover = scene.popover();
    popover.setParent(this);
    layout->addWidget(&popover);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    QApplication::quit();
  }
};

}  // namespace

int MenuBarApplication::run(int& argc, char** argv) {
  QApplication application(argc, argv);
  application.setApplicationName(tray::qt(MenuBarBrand::name()));
  application.setWindowIcon(MenuBarIcons::applicationIcon());
  // The role lives in the tray: closing its last window (settings, pairing) must not end it.
  application.setQuitOnLastWindowClosed(false);
  quitOnStopSignals(application);

  QtMenuBarExecutor executor;
  LiveMenuBarDialogs dialogs;
  int status = 0;
  {
    MenuBarViewModel model(MenuBarViewModel::Dependencies::live(executor));
    MenuBarScene scene(model, MenuBarScene::Environment::live(dialogs));
    std::unique_ptr<MenuBarTrayIcon> trayIcon;
    std::unique_ptr<StandaloneWindow> standalone;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      trayIcon = std::make_unique<MenuBarTrayIcon>(scene);
    } else {
      standalone = std::make_unique<StandaloneWindow>(scene);
      standalone->show();
      scene.popover().appear();
    }
    scene.startUp();
    status = application.exec();
    // The popover may belong to the standalone window; the scene must not delete it twice.
    if (standalone) scene.popover().setParent(nullptr);
  }
  return status;
}

}  // namespace kestrova
