#include "phone/lan/ProviderSnapshotWriteLock.h"

#include <cmath>
#include <set>

#include "phone/lan/DirectLanSnapshotDirectoryLock.h"

namespace kestrova {

namespace {

// The folders whose write lock this thread holds, by folderKey().
std::set<std::string>& heldFolders() {
  thread_local std::set<std::string> folders;
  return folders;
}

// Clamped so that the deadline stays far inside the monotonic clock's range.
std::chrono::microseconds waitBudget(double timeoutSeconds) {
  constexpr double longest = 100'000'000;  // about three years
  if (!(timeoutSeconds > 0)) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(timeoutSeconds, longest) * 1e6));
}

}  // namespace

std::string ProviderSnapshotWriteLock::folderKey(const std::filesystem::path& directory) {
  std::filesystem::path absolute = directory;
  if (!absolute.is_absolute()) {
    std::error_code error;
    auto made = std::filesystem::absolute(directory, error);
    if (!error) absolute = made;
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool ProviderSnapshotWriteLock::isHeldByThisThread(const std::filesystem::path& directory) {
  return heldFolders().count(folderKey(directory)) != 0;
}

void ProviderSnapshotWriteLock::performErased(const std::filesystem::path& directory, double timeoutSeconds,
                                              const Clock& clock, const std::function<void()>& body) {
  const std::string key = folderKey(directory);
  auto& held = heldFolders();
  if (held.count(key) != 0) {
    body();
    return;
  }
  // The monotonic reading: a wall clock set back must not stretch the wait.
  const auto deadline = clock.monotonicNow() + waitBudget(timeoutSeconds);
  std::optional<DirectLanSnapshotDirectoryLock> lock;
  while (!(lock = DirectLanSnapshotDirectoryLock::acquire(directory, lockFileName))) {
    if (clock.monotonicNow() >= deadline) throw ProviderSnapshotWriteLockError::timedOut(key);
    clock.sleepFor(pollInterval);
  }
  // Declared after the lock, so the folder leaves the held set before the lock is released.
  struct Binding {
    std::set<std::string>& held;
    const std::string& key;
    ~Binding() { held.erase(key); }
  } binding{held, key};
  held.insert(key);
  body();
}

}  // namespace kestrova
