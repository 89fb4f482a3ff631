#include "agent/menubar/tray/MenuBarApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarSingleInstance.h"
#include "agent/menubar/tray/MenuBarTrayPresence.h"
#include "agent/menubar/tray/MenuBarWidgets.h"
#include "agent/menubar/tray/QtMenuBarExecutor.h"
#include "platform/desktop/StatusNotifierBus.h"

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

constexpr const char* restartedForHostVariable = "KESTROVA_TRAY_RESTARTED_FOR_HOST";

// Qt looks for a status-notifier host once, when the first icon is asked for, and keeps the
// answer: a host that appears later shows only to a new process. So the tray starts itself again,
// once; the new process takes the lock this one held (it goes with the exec).
void restartForHost(char** argv) {
  std::cerr << "A tray host appeared on the desktop; the tray starts again to show its icon there.\n" << std::flush;
  ::setenv(restartedForHostVariable, "1", 1);
  ::execv("/proc/self/exe", argv);
  ::unsetenv(restartedForHostVariable);  // still here: the window stays
}

}  // namespace

int MenuBarApplication::run(int& argc, char** argv) {
  // One tray per session: a second start brings the first forward and ends.
  const std::filesystem::path runtimeFolder = MenuBarSingleInstance::runtimeFolder();
  const std::unique_ptr<MenuBarSingleInstance> instance = MenuBarSingleInstance::claim(runtimeFolder);
  if (!instance) {
    const bool answered = MenuBarSingleInstance::bringForward(runtimeFolder, std::chrono::seconds(5));
    std::cerr << (answered ? "The tray runs already; it was brought forward.\n"
                           : "The tray runs already but did not answer; it was left as it is.\n");
    return 0;
  }
  const bool restartedForHost = std::getenv(restartedForHostVariable) != nullptr;
  ::unsetenv(restartedForHostVariable);  // not for the agents this tray starts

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
    bool restartTried = restartedForHost;
    const auto hostAvailable = [argv, &restartTried] {
      if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
      if (!restartTried && StatusNotifierBus::hostRegistered()) {
        restartTried = true;
        restartForHost(argv);
      }
      return false;
    };
    MenuBarTrayPresence presence(scene, hostAvailable, [] { QApplication::quit(); });
    instance->listen(presence, [&presence] { presence.bringForward(); });
    scene.startUp();
    status = application.exec();
  }
  return status;
}

}  // namespace kestrova
