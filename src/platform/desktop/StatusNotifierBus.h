#pragma once

namespace kestrova {

// The desktop's status-notifier host (the panel area that shows tray icons), looked up on the
// session bus: a watcher (org.kde.StatusNotifierWatcher) owns its name and says that a host has
// registered with it.
struct StatusNotifierBus {
  // True when the watcher's name has an owner and its IsStatusNotifierHostRegistered property is
  // true (or cannot be read: a watcher without it serves some host). False without a session bus;
  // gives up after half a second. Always false in a build without sd-bus.
  static bool hostRegistered();
};

}  // namespace kestrova
