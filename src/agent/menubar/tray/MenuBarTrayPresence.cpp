#include "agent/menubar/tray/MenuBarTrayPresence.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarWidgets.h"

namespace kestrova {

// The tray icon: its symbol follows the agent's state, a click opens the popover beside it, and
// its context menu holds the gear menu's items.
class MenuBarTrayPresence::Icon {
 public:
  explicit Icon(MenuBarScene& scene) : scene_(scene) {
    scene_.fillGearMenu(menu_);
    icon_.setContextMenu(&menu_);
    MenuBarPopover& popover = scene_.popover();
    popover.setWindowFlags(Qt::Popup);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &popover, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showPopover();
    });
    // Followed for as long as the menu, and so this icon, exists: the popover outlives it.
    tray::follow(scene_.model(), menu_, [this] { redraw(); });
    redraw();
    icon_.show();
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

 private:
  void redraw() {
    icon_.setIcon(MenuBarIcons::trayIcon(scene_.model().shownState()));
    icon_.setToolTip(tray::qt(MenuBarBrand::name() + ": " + scene_.model().serviceSummary().title));
  }

  MenuBarScene& scene_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

// Without a tray host: the popover's content as a window of its own, whose closing ends the role.
class MenuBarTrayPresence::Window final : public QWidget {
 public:
  Window(MenuBarScene& scene, std::function<void()> quit) : scene_(scene), quit_(std::move(quit)) {
    setObjectName("menu-bar-window");
    setWindowTitle(tray::qt(MenuBarBrand::name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    MenuBarPopover& popover = scene.popover();
    popover.setParent(this);
    layout->addWidget(&popover);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

  ~Window() override { release(); }

  // Hands the popover back to the scene, which owns it, before this window goes.
  void release() {
    MenuBarPopover& popover = scene_.popover();
    if (popover.parent() != this) return;
    layout()->removeWidget(&popover);
    popover.setParent(nullptr);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    quit_();
  }

 private:
  MenuBarScene& scene_;
  std::function<void()> quit_;
};

MenuBarTrayPresence::MenuBarTrayPresence(MenuBarScene& scene, std::function<bool()> hostAvailable,
                                         std::function<void()> quit)
    : scene_(scene), hostAvailable_(std::move(hostAvailable)), quit_(std::move(quit)) {
  if (hostAvailable_()) {
    icon_ = std::make_unique<Icon>(scene_);
    return;
  }
  window_ = std::make_unique<Window>(scene_, quit_);
  window_->show();
  scene_.popover().appear();
  hostCheck_ = new QTimer(this);
  QObject::connect(hostCheck_, &QTimer::timeout, this, [this] { checkForHost(); });
  hostCheck_->start(hostCheckMilliseconds);
}

MenuBarTrayPresence::~MenuBarTrayPresence() = default;

bool MenuBarTrayPresence::inTray() const { return icon_ != nullptr; }

QWidget* MenuBarTrayPresence::window() const { return window_.get(); }

void MenuBarTrayPresence::checkForHost() {
  if (icon_ || !hostAvailable_()) return;
  moveIntoTray();
}

void MenuBarTrayPresence::moveIntoTray() {
  if (hostCheck_ != nullptr) hostCheck_->stop();
  // The window goes without a close event: leaving it for the icon must not end the role.
  window_->hide();
  window_->release();
  window_.reset();
  icon_ = std::make_unique<Icon>(scene_);
}

void MenuBarTrayPresence::bringForward() {
  if (icon_) {
    icon_->showPopover();
    return;
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace kestrova
