#pragma once

namespace kestrova {

// The menu-bar role's process: the Qt application, the live view model on its event loop, the
// tray icon with its popover and the start-up work. Without a tray host on the desktop the popover
// opens as an ordinary window, and closing that window ends the role; a host that appears later
// takes the icon (MenuBarTrayPresence). One tray runs per session: a second start brings the first
// forward and ends with status 0 (MenuBarSingleInstance).
struct MenuBarApplication {
  // Runs until Quit (Ctrl+Q), SIGTERM or SIGINT; returns the exit status, 0 for those. `argc` and
  // `argv` must outlive the call, as Qt keeps them.
  static int run(int& argc, char** argv);
};

}  // namespace kestrova
