#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace kestrova {

// The tray's hook for an application updater. No updater ships on this platform (updates come
// with the system's packages), so the hook is inert: isAvailable and canCheckForUpdates are
// false, automatic checks read false and are never stored, and checkForUpdates does nothing.
class MenuBarUpdater {
 public:
  static MenuBarUpdater& shared();

  bool isAvailable() const { return false; }
  bool canCheckForUpdates() const { return false; }

  bool automaticallyChecksForUpdates() const { return false; }
  // Tells the observers of a change, as a setter does, and keeps nothing.
  void setAutomaticallyChecksForUpdates(bool enabled);

  void checkForUpdates() {}

  // Called before every change the updater announces, on the thread that makes it.
  void observe(std::function<void()> willChange);

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace kestrova
