/*
 * Shows the pairing code as a QR picture and follows the pairing until a device is connected or
 * the attempt fails. The view model holds the state: the controller and the new-code button ask it
 * for a payload, and the view draws what it then reports through the callback given to
 * tray::follow. Each redraw empties the middle square and fills it again, while the waiting line
 * and the buttons stay and are only updated. The model is held by reference throughout and must
 * outlive both the window and its controller.
 */
#include "agent/menubar/tray/MenuBarPairingWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "agent/menubar/MenuBarViewModel.h"
#include "agent/menubar/tray/MenuBarDates.h"
#include "agent/menubar/tray/MenuBarQRCode.h"
#include "agent/menubar/tray/MenuBarWidgets.h"

namespace kestrova {

using namespace std::chrono_literals;
using tray::TextStyle;

namespace {

constexpr auto pairingPollInterval = 1500ms;

// The payload of a state that shows a code.
const std::string* payloadOf(const MenuBarPairingState& pairing) {
  // The pointer leads into the model's state and holds only until that state changes, so callers
  // use it at once and do not keep it.
  if (const auto* ready = std::get_if<MenuBarPairingState::Ready>(&pairing.value)) return &ready->payload;
  if (const auto* invite = std::get_if<MenuBarPairingState::Invite>(&pairing.value)) return &invite->payload;
  return nullptr;
}

// The pairing window: its closing hides it and stops the following of the invitation.
class PairingWindow final : public QWidget {
 public:
  explicit PairingWindow(MenuBarViewModel& model) : model_(model) {
    setWindowTitle(tray::qt(MenuBarText::connectIPhoneTitle));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is made without a parent; adding it to the layout makes this window its owner.
    layout->addWidget(new MenuBarPairingView(model));
    // Ties the window to its content's size, so it grows and shrinks with the waiting line and the
    // user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    model_.cancelPairingPolling();
    QWidget::closeEvent(event);
  }
  // A window of its own rather than a dialog, so Escape closes it only because it is told to here.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      // Goes through closeEvent, so Escape stops the polling just as the close button does. Escape
      // with a modifier is left to the base class.
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  MenuBarViewModel& model_;
};

}  // namespace

MenuBarPairingView::MenuBarPairingView(MenuBarViewModel& model) : model_(model) {
  setObjectName("pairing-view");
  setFixedWidth(320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);
  QLabel* scan = tray::label(tray::qt(MenuBarText::scanThisCode), TextStyle::callout, std::nullopt, true);
  scan->setAlignment(Qt::AlignHCenter);
  layout->addWidget(scan);

  auto* square = new QWidget;
  // The size is fixed so that the layout around it stays put when a code, a message or the
  // progress bar takes the place of another.
  square->setFixedSize(240, 240);
  content_ = new QVBoxLayout(square);
  content_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(square, 0, Qt::AlignHCenter);

  waiting_ = tray::label(QString(), TextStyle::caption, MenuBarColor::secondary, true);
  waiting_->setObjectName("pairing-waiting");
  waiting_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(waiting_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  newCode_ = new QPushButton(tray::qt(MenuBarText::newCode));
  newCode_->setObjectName("pairing-new-code");
  // The result is dropped here because the view reads the outcome from model_.pairing().
  QObject::connect(newCode_, &QPushButton::clicked, this, [this] { (void)model_.requestPairingPayload(pairingPollInterval); });
  buttons->addWidget(newCode_);
  copyCode_ = new QPushButton(tray::qt(MenuBarText::copyCodeText));
  copyCode_->setObjectName("pairing-copy-code");
  QObject::connect(copyCode_, &QPushButton::clicked, this, [this] {
    // Read at the moment of the click, so the text is that of the current code. Without a code the
    // clipboard keeps what it held.
    const std::string* payload = payloadOf(model_.pairing());
    if (!payload) return;
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(tray::qt(*payload));
  });
  buttons->addWidget(copyCode_);
  buttons->addStretch();
  layout->addLayout(buttons);

  // Comes after all the widgets are made, since redraw uses the label and both buttons. The direct
  // call below draws the state the model already has, without waiting for a change.
  tray::follow(model_, *this, [this] { redraw(); });
  redraw();
}

// Exactly one branch fills the emptied square: a payload first, then paired, failed, and progress
// for whatever is left. The lines after the branches bring the permanent widgets into step with
// the same state.
void MenuBarPairingView::redraw() {
  tray::clear(*content_);
  const MenuBarPairingState& pairing = model_.pairing();
  const auto* invite = std::get_if<MenuBarPairingState::Invite>(&pairing.value);
  const std::string* payload = payloadOf(pairing);

  if (payload) {
    const QImage code = MenuBarQRCode::image(*payload, 8);
    // A payload that cannot be drawn is replaced by a text. Copying stays possible, because the
    // copy button depends on the payload and not on the picture.
    if (code.isNull()) {
      QLabel* failed = tray::label(tray::qt(MenuBarText::couldNotDrawQRCode), TextStyle::body, MenuBarColor::secondary, true);
      failed->setObjectName("pairing-qr-failed");
      failed->setAlignment(Qt::AlignCenter);
      content_->addWidget(failed);
    } else {
      // Scaled once to the square less its margin, by whole pixels and without smoothing, so
      // every module stays a sharp square.
      auto* image = new QLabel;
      image->setObjectName("pairing-qr-code");
      image->setAccessibleName(tray::qt(MenuBarText::connectIPhoneTitle));
      image->setAlignment(Qt::AlignCenter);
      image->setStyleSheet("background: white;");
      image->setContentsMargins(12, 12, 12, 12);
      // 216 is the 240-unit square less the margin of 12 on both sides.
      image->setPixmap(QPixmap::fromImage(code.scaled(216, 216, Qt::KeepAspectRatio, Qt::FastTransformation)));
      image->setProperty("payload", tray::qt(*payload));
      content_->addWidget(image);
    }
  } else if (const auto* paired = std::get_if<MenuBarPairingState::Paired>(&pairing.value)) {
    // The stretch here and the one after the text share the spare height, which centres the block
    // in the square.
    content_->addStretch();
    content_->addWidget(tray::symbol("checkmark.circle.fill", MenuBarColor::green, 56), 0, Qt::AlignHCenter);
    QLabel* connected = tray::label(tray::qt(formatted(MenuBarText::connectedDevice, {paired->deviceName})),
                                    TextStyle::headline, std::nullopt, true);
    connected->setObjectName("pairing-connected");
    connected->setAlignment(Qt::AlignHCenter);
    content_->addWidget(connected);
    content_->addStretch();
  } else if (const auto* failed = std::get_if<MenuBarPairingState::Failed>(&pairing.value)) {
    content_->addStretch();
    content_->addWidget(tray::symbol("exclamationmark.triangle", MenuBarColor::orange, 40), 0, Qt::AlignHCenter);
    QLabel* message = tray::label(tray::qt(failed->message), TextStyle::callout, std::nullopt, true);
    message->setObjectName("pairing-error");
    message->setAlignment(Qt::AlignHCenter);
    content_->addWidget(message);
    content_->addStretch();
  } else {
    content_->addStretch();
    auto* progress = new QProgressBar;
    progress->setObjectName("pairing-progress");
    // An empty range turns the bar into a busy indicator, as there is no progress to measure.
    progress->setRange(0, 0);
    content_->addWidget(progress);
    content_->addWidget(tray::label(tray::qt(MenuBarText::requestingPairingCode), TextStyle::caption, MenuBarColor::secondary),
                        0, Qt::AlignHCenter);
    content_->addStretch();
  }

  // Only an Invite carries an expiry time, so a Ready code is shown without this line.
  waiting_->setVisible(invite != nullptr);
  if (invite) waiting_->setText(tray::qt(formatted(MenuBarText::waitingForIPhone, {MenuBarDates::shortTime(invite->expiresAt)})));
  // Off while a request is loading, so a second click cannot start another one; after a failure or
  // a finished pairing it is on again.
  newCode_->setEnabled(!std::holds_alternative<MenuBarPairingState::Loading>(pairing.value));
  copyCode_->setEnabled(payload != nullptr);
}

MenuBarPairingWindowController::MenuBarPairingWindowController(MenuBarViewModel& model) : model_(model) {}

// The window has no parent to delete it, so the controller does. Deleting null is harmless if
// show() never ran.
MenuBarPairingWindowController::~MenuBarPairingWindowController() { delete window_; }

// The window is made on the first call and reused later, since closing only hides it; it therefore
// also keeps the place the user moved it to. A code is requested on every call, as closing has
// cancelled the polling, and also when the window is already open.
void MenuBarPairingWindowController::show() {
  if (!window_) {
    window_ = new PairingWindow(model_);
    window_->setObjectName("pairing-window");
    // The size must be settled before the window is centred. On a 1920 by 1080 area a 320 by 400
    // window goes to (959, 539) less (159, 199), which is (800, 340).
    window_->adjustSize();
    if (const QScreen* screen = QApplication::primaryScreen()) {
      window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  (void)model_.requestPairingPayload(pairingPollInterval);
}

}  // namespace kestrova
