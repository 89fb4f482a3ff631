#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QObject;

namespace kestrova {

// One tray per session. The first start holds a lock ("kestrova-tray.lock") in the user's runtime
// folder and listens on a local socket beside it ("kestrova-tray.socket"); a later start finds the
// lock taken, connects to the socket to ask the first to come forward, and ends. The lock goes
// with the process that holds it (also when it is killed), so a stale socket file is simply
// replaced by the next first start. No session bus is needed.
class MenuBarSingleInstance {
 public:
  // $XDG_RUNTIME_DIR when set, else a folder of this user's own under the temporary folder.
  static std::filesystem::path runtimeFolder();

  // The lock of `folder` (made, mode 0700, when missing), or nothing when another process holds it.
  // A lock that cannot be made at all (an unusable folder) counts as held by this process, without
  // a socket: the tray then runs as if alone.
  static std::unique_ptr<MenuBarSingleInstance> claim(const std::filesystem::path& folder);

  // Asks the tray holding `folder`'s lock to come forward; tries until `patience` has passed, as
  // that tray may still be starting. False when none answered.
  static bool bringForward(const std::filesystem::path& folder, std::chrono::milliseconds patience);

  ~MenuBarSingleInstance();
  MenuBarSingleInstance(const MenuBarSingleInstance&) = delete;
  MenuBarSingleInstance& operator=(const MenuBarSingleInstance&) = delete;

  // Calls `onRequest` on `context`'s thread, from its event loop, once for every later start that
  // asks. Only the first call counts.
  void listen(QObject& context, std::function<void()> onRequest);

 private:
  MenuBarSingleInstance(int lockFile, int listener, std::filesystem::path socketPath);

  int lockFile_ = -1;
  int listener_ = -1;
  std::filesystem::path socketPath_;
  bool listening_ = false;
};

}  // namespace kestrova
