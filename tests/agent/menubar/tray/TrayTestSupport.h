#pragma once

// What the window tests share: one offscreen Qt application for the whole program, a way to let
// queued redraws happen, widget look-ups by object name, and a QR reader that is not ours.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::testing {

// Created on first use and kept for the program's life: Qt allows one application object per
// process, and it must exist before any widget.
inline QApplication& trayApplication() {
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tray_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// Lets the windows catch up with the model: their redraws are queued behind its changes.
inline void settle() {
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
}

template <class Widget = QWidget>
Widget* find(const QWidget& root, const char* objectName) {
  return root.findChild<Widget*>(QString::fromUtf8(objectName));
}

template <class Widget = QWidget>
std::vector<Widget*> findAll(const QWidget& root, const char* objectName) {
  std::vector<Widget*> found;
  for (Widget* widget : root.findChildren<Widget*>(QString::fromUtf8(objectName))) found.push_back(widget);
  return found;
}

inline std::string text(const QLabel* label) { return label ? label->text().toStdString() : std::string("<none>"); }
inline std::string text(const QAbstractButton* button) {
  return button ? button->text().toStdString() : std::string("<none>");
}

// The texts of the visible buttons under `root`, in creation order.
inline std::vector<std::string> visibleButtonTexts(const QWidget& root) {
  std::vector<std::string> texts;
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (button->isVisibleTo(&root) && !button->text().isEmpty()) texts.push_back(button->text().toStdString());
  }
  return texts;
}

// zbarimg's reading of the image as raw bytes, or nothing when it found no code.
inline std::optional<std::string> decodeWithZbar(const QImage& image, const std::filesystem::path& folder) {
  const auto picture = folder / "code.png";
  const auto output = folder / "zbar.out";
  if (!image.save(QString::fromStdString(picture.string()), "PNG")) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = KESTROVA_ZBARIMG;
  // QR codes only: with every symbology on, zbar now and then also reads a short linear code out
  // of the modules and prints its digits after the payload.
  std::string quiet = "-q", raw = "--raw", none = "-Sdisable", qr = "-Sqrcode.enable", binary = "-Sbinary",
              path = picture.string();
  char* argv[] = {program.data(), quiet.data(), raw.data(), none.data(), qr.data(), binary.data(), path.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream stream(output, std::ios::binary);
  std::string decoded((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // --raw ends the symbol's data with a line end of its own.
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  return decoded;
}

}  // namespace kestrova::testing
