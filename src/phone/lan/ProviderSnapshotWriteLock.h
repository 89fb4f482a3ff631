#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "phone/lan/ProviderSnapshotWriteLockError.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The lock around single writes of a snapshot folder's files (".snapshot-write.lock" in the folder),
// shared by every process of the app group and every thread of this one. Re-entrant on one thread: a
// perform for a folder whose body this thread is running runs at once, whatever "." or ".." the path
// carries. Another thread waits like another process.
class ProviderSnapshotWriteLock {
 public:
  static constexpr const char* lockFileName = ".snapshot-write.lock";
  static constexpr std::chrono::milliseconds pollInterval{20};

  // Runs `body` holding the folder's write lock and returns what it returns; an error of the body
  // reaches the caller unchanged, after the lock was released. Busy: tries again every 20 ms on
  // `clock` until `timeoutSeconds` have passed, then throws ProviderSnapshotWriteLockError::timedOut
  // with folderKey(directory) without running the body. One try is always made, so a time-out of zero
  // or less (or not a number) tries once. A folder that cannot be created or a lock file that cannot be
  // opened counts as busy. Blocks the calling thread.
  template <class Body>
  static auto perform(const std::filesystem::path& directory, double timeoutSeconds, Body&& body,
                      const Clock& clock = SystemClock::shared()) -> std::remove_cvref_t<std::invoke_result_t<Body&>> {
    using Value = std::remove_cvref_t<std::invoke_result_t<Body&>>;
    if constexpr (std::is_void_v<Value>) {
      performErased(directory, timeoutSeconds, clock, body);
    } else {
      std::optional<Value> value;
      performErased(directory, timeoutSeconds, clock, [&] { value.emplace(body()); });
      return std::move(*value);
    }
  }

  // The folder as the lock knows it: absolute, "." and ".." removed lexically (symbolic links are
  // not followed), no trailing "/".
  static std::string folderKey(const std::filesystem::path& directory);

  // Whether the calling thread is running a body of perform for this folder.
  static bool isHeldByThisThread(const std::filesystem::path& directory);

 private:
  static void performErased(const std::filesystem::path& directory, double timeoutSeconds, const Clock& clock,
                            const std::function<void()>& body);
};

}  // namespace kestrova
