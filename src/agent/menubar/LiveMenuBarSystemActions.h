#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/menubar/MenuBarSystemActions.h"
#include "platform/net/BlockingHTTPClient.h"
#include "platform/process/CommandRunner.h"

namespace kestrova {

// The system actions of the running tray:
//   login item     an XDG autostart entry that starts the tray with "--menu-bar" from the
//                  installed program (installed afresh each time the item is turned on)
//   public address a GET of publicIPv4EchoURL (5 s), its body read as a dotted IPv4 address
//   agent restart  `systemctl --user restart -- <unit>`: the unit is AgentService::unitName for the
//                  agent's own label and <label>.service for any other; the label follows "--", so
//                  one taken from the environment is never read as an option
//   log folder     the file manager's ShowItems over the session bus, else `xdg-open <folder>`
// Programs run by argument vector through the command runner, never through a shell.
class LiveMenuBarSystemActions final : public MenuBarSystemActions {
 public:
  static constexpr std::string_view defaultPublicIPv4EchoURL = "https://api.ipify.org";
  static constexpr std::string_view autostartFileName = "kestrova-menu-bar.desktop";
  static constexpr std::chrono::milliseconds publicIPv4Timeout{5000};

  struct Options {
    std::shared_ptr<CommandRunner> commands;  // required
    std::shared_ptr<const BlockingHTTPClient> http;  // required
    std::string publicIPv4EchoURL{defaultPublicIPv4EchoURL};
    std::filesystem::path autostartFolder;
    std::vector<std::string> launchCommand;  // the tray's own command line, absolute program first
    std::string displayName;                 // the login item's name
    std::string iconName;                    // the login item's icon, none when empty
    // Puts the program of launchCommand in place before the login item is turned on; may be empty.
    std::function<void()> installProgram;
    // Asks the file manager to show items selected; false when it cannot.
    std::function<bool(const std::vector<std::filesystem::path>&)> showItems;
    // systemctl waits for the restart; a service manager that never answers is given up on.
    std::chrono::milliseconds restartTimeLimit{120000};
  };

  // The real seams: spawned programs, the session bus, this program's own path, the autostart
  // folder of this process's environment and the brand's name.
  static Options liveOptions();

  explicit LiveMenuBarSystemActions(Options options);

  MenuBarLoginItemStatus setLaunchAtLogin(bool enabled) override;
  std::string fetchPublicIPv4() override;
  MenuBarLoginItemStatus loginItemStatus() override;
  // When the bus cannot show it, xdg-open runs on a thread of its own: it may wait for the file
  // manager it starts, which must neither block the tray nor be killed by it. False when the bus
  // cannot show it and no xdg-open is on PATH.
  bool openLogDirectory(const std::filesystem::path& logDirectory) override;
  void restartAgent(const std::string& label) override;
  void openLoginItemSettings() override;

 private:
  // The file manager over the bus, else xdg-open; false when neither is there to ask.
  bool show(const std::filesystem::path& item);

  Options options_;
};

}  // namespace kestrova
