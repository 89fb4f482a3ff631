#include "agent/menubar/tray/MenuBarDialogs.h"

#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

namespace kestrova {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A dialog sits over the window it belongs to only when that window is on screen as a window: the
// popover closes as the dialog takes the focus, and its anchor is no place for a dialog.
QWidget* shownParent(QWidget* parent) {
  QWidget* window = parent != nullptr ? parent->window() : nullptr;
  if (window == nullptr || !window->isVisible() || window->windowType() == Qt::Popup ||
      window->windowType() == Qt::ToolTip || window->width() < 100 || window->height() < 100) {
    return nullptr;
  }
  return window;
}

// Whole on the screen: centred over its parent where that fits, else in the middle of the screen
// that holds the parent (or the pointer). Placed before it shows and again once it has (its final
// size is known only then).
void placeOnScreen(QDialog& dialog, QWidget* parent);

void placeOnScreenNow(QDialog& dialog, QWidget* parent) {
  QScreen* screen = parent != nullptr && parent->screen() != nullptr ? parent->screen()
                                                                     : QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect room = screen->availableGeometry();
  const QSize size = dialog.frameGeometry().size().boundedTo(room.size());
  QPoint centre = shownParent(parent) != nullptr ? parent->window()->frameGeometry().center() : room.center();
  QPoint place = centre - QPoint(size.width() / 2, size.height() / 2);
  place.setX(std::clamp(place.x(), room.left(), room.right() + 1 - size.width()));
  place.setY(std::clamp(place.y(), room.top(), room.bottom() + 1 - size.height()));
  dialog.move(place);
}

void placeOnScreen(QDialog& dialog, QWidget* parent) {
  dialog.adjustSize();
  placeOnScreenNow(dialog, parent);
  QPointer<QWidget> guardedParent(parent);
  QTimer::singleShot(0, &dialog, [&dialog, guardedParent] { placeOnScreenNow(dialog, guardedParent.data()); });
}

}  // namespace

std::optional<std::filesystem::path> LiveMenuBarDialogs::chooseFolder(const FolderPanel& panel) {
  QFileDialog dialog(shownParent(panel.parent), qt(panel.title), QDir::homePath());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, qt(panel.prompt));
  dialog.setLabelText(QFileDialog::LookIn, qt(panel.message));
  placeOnScreen(dialog, panel.parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.front().toStdString());
}

bool LiveMenuBarDialogs::confirm(const Alert& alert) {
  QMessageBox box(QMessageBox::Warning, QString(), qt(alert.message), QMessageBox::NoButton, shownParent(alert.parent));
  box.setInformativeText(qt(alert.informativeText));
  QPushButton* confirmButton = box.addButton(qt(alert.confirmButton), QMessageBox::DestructiveRole);
  QPushButton* cancelButton = box.addButton(qt(alert.cancelButton), QMessageBox::RejectRole);
  box.setDefaultButton(cancelButton);
  placeOnScreen(box, alert.parent);
  box.exec();
  return box.clickedButton() == confirmButton;
}

}  // namespace kestrova
