/*
 * Keeps callbacks in one mutex-guarded list and runs them in registration order.
 */
#include "agent/menubar/MenuBarUpdater.h"

namespace kestrova {

MenuBarUpdater& MenuBarUpdater::shared() {
  static MenuBarUpdater updater;
  return updater;
}

void MenuBarUpdater::setAutomaticallyChecksForUpdates(bool) {
  // Callbacks run from a copy, outside the lock, so one may call observe() without deadlock; its
  // addition waits for the next call.
  std::vector<std::function<void()>> observers;
  {
    const std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& willChange : observers) willChange();
}

void MenuBarUpdater::observe(std::function<void()> willChange) {
  const std::lock_guard lock(mutex_);
  observers_.push_back(std::move(willChange));
}

}  // namespace kestrova
