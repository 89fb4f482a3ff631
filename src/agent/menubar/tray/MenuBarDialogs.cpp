#include "agent/menubar/tray/MenuBarDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace kestrova {

namespace {
QString qt(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

std::optional<std::filesystem::path> LiveMenuBarDialogs::chooseFolder(const FolderPanel& panel) {
  QFileDialog dialog(panel.parent, qt(panel.title), QDir::homePath());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, qt(panel.prompt));
  dialog.setLabelText(QFileDialog::LookIn, qt(panel.message));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.front().toStdString());
}

bool LiveMenuBarDialogs::confirm(const Alert& alert) {
  QMessageBox box(QMessageBox::Warning, QString(), qt(alert.message), QMessageBox::NoButton, alert.parent);
  box.setInformativeText(qt(alert.informativeText));
  QPushButton* confirmButton = box.addButton(qt(alert.confirmButton), QMessageBox::DestructiveRole);
  QPushButton* cancelButton = box.addButton(qt(alert.cancelButton), QMessageBox::RejectRole);
  box.setDefaultButton(cancelButton);
  box.exec();
  return box.clickedButton() == confirmButton;
}

}  // namespace kestrova
