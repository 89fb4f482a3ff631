#pragma once

#include <filesystem>
#include <string>

#include "agent/menubar/MenuBarLoginItemStatus.h"

namespace kestrova {

// Everything the tray asks of the desktop and the service manager, behind one seam so that the
// tray's logic runs against a double. All calls block their caller.
class MenuBarSystemActions {
 public:
  virtual ~MenuBarSystemActions() = default;

  // Opens or closes the tray's login item; the status afterwards. Throws the platform's error
  // (std::system_error and the like) when the change fails.
  virtual MenuBarLoginItemStatus setLaunchAtLogin(bool enabled) = 0;
  // This machine's public IPv4 address as a what-is-my-address service sees it. Throws URLError
  // for a transport failure and MenuBarSystemError(publicIPUnavailable) for any other answer.
  virtual std::string fetchPublicIPv4() = 0;
  // The login item's status now.
  virtual MenuBarLoginItemStatus loginItemStatus() = 0;
  // Shows the log folder in the file manager, making it (0700) when it is missing. False when
  // nothing on this desktop can show a folder (no file manager answers and there is no opener).
  virtual bool openLogDirectory(const std::filesystem::path& logDirectory) = 0;
  // Restarts the agent's service `label`. Throws CommandError when the service manager cannot be
  // started and MenuBarSystemError(systemctlFailed) when it reports a failure.
  virtual void restartAgent(const std::string& label) = 0;
  // Shows where the login items live, for the user to look for themselves. Never fails.
  virtual void openLoginItemSettings() = 0;
};

}  // namespace kestrova
