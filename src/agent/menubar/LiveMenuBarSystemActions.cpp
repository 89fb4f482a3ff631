/*
 * Carries out the tray's system actions with the collaborators handed in through Options: a
 * command runner, an HTTP client, the autostart folder and two callbacks. The login item calls
 * each build the autostart entry anew from the stored folder and report the state it gives, so
 * nothing is cached between them. The log folder and the login item settings both end in show(),
 * which tries the showItems callback first and then xdg-open on a detached thread. An unusable
 * address answer and a failed restart are thrown as MenuBarSystemError, while show() answers with
 * a bool.
 */
#include "agent/menubar/LiveMenuBarSystemActions.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/menubar/MenuBarAddresses.h"
#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarConfiguration.h"
#include "agent/menubar/MenuBarServiceControl.h"
#include "agent/menubar/MenuBarSystemError.h"
#include "agent/setup/AgentInstalledProgram.h"
#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetupPaths.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/desktop/FileManagerBus.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

namespace {

// Whether an executable xdg-open lies in a folder of $PATH, as the spawn that runs it will look.
bool openerOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    // With no colon left, find gives npos and min turns it into the rest of the text. For "/a:/b"
    // the first pass has end 2 and leaves "/b"; the second has end 2 again and removes min(3, 2)
    // characters, because remove_prefix must not go past the end.
    const std::size_t end = std::min(folders.find(':'), folders.size());
    const std::filesystem::path folder(folders.substr(0, end));
    // An empty element, as in "/bin::/usr/bin", is skipped: joined with the name it would give the
    // relative path "xdg-open" and test the working directory.
    if (!folder.empty() && ::access((folder / "xdg-open").c_str(), X_OK) == 0) return true;
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return false;
}

MenuBarLoginItemStatus statusOf(AutostartEntry::State state) {
  switch (state) {
    case AutostartEntry::State::present: return MenuBarLoginItemStatus::enabled;
    case AutostartEntry::State::absent: return MenuBarLoginItemStatus::disabled;
    case AutostartEntry::State::unwritable: return MenuBarLoginItemStatus::unavailable;
  }
  return MenuBarLoginItemStatus::unavailable;
}

}  // namespace

LiveMenuBarSystemActions::Options LiveMenuBarSystemActions::liveOptions() {
  Options options;
  options.commands = std::make_shared<SpawnCommandRunner>();
  options.http = std::make_shared<BlockingHTTPClient>();
  options.autostartFolder =
      AutostartEntry::folderFor(MenuBarConfiguration::processEnvironment(), AgentSetupPaths::userHomeDirectory());
  // The login item starts the same installed program as the agent's service, never the build or
  // download folder the tray happens to run from.
  const AgentSetupPaths paths = AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory());
  options.launchCommand = {AgentInstalledProgram::pathFor(paths).string(), "--menu-bar"};
  // The lambda holds its own copy of paths, since it is called long after this function's local is
  // gone.
  options.installProgram = [paths] { AgentInstalledProgram::install(paths); };
  options.displayName = MenuBarBrand::name();
  options.iconName = MenuBarServiceControl::iconName;
  options.showItems = &FileManagerBus::showItems;
  return options;
}

LiveMenuBarSystemActions::LiveMenuBarSystemActions(Options options) : options_(std::move(options)) {}

MenuBarLoginItemStatus LiveMenuBarSystemActions::setLaunchAtLogin(bool enabled) {
  const AutostartEntry entry(options_.autostartFolder, std::string(autostartFileName));
  if (enabled) {
    // The program goes in place before the entry that names it. If installing throws, the entry is
    // not written, so a login never gets pointed at a program that failed to install.
    if (options_.installProgram) options_.installProgram();
    entry.install(options_.displayName, options_.launchCommand, options_.iconName);
  } else {
    entry.remove();
  }
  // The state is asked of the entry again rather than assumed from `enabled`, so a folder that
  // cannot be written shows up as unavailable.
  return statusOf(entry.state());
}

MenuBarLoginItemStatus LiveMenuBarSystemActions::loginItemStatus() {
  return statusOf(AutostartEntry(options_.autostartFolder, std::string(autostartFileName)).state());
}

std::string LiveMenuBarSystemActions::fetchPublicIPv4() {
  BlockingHTTPRequest request;
  request.url = options_.publicIPv4EchoURL;
  request.timeout = publicIPv4Timeout;
  const auto response = options_.http->send(request);
  if (response.status == 200) {
    // Any status but 200, and a 200 whose body is not an address (a sign-in page, say), end in the
    // same error below.
    if (auto address = MenuBarAddresses::parsePublicIPv4(response.body)) return *address;
  }
  throw MenuBarSystemError::publicIPUnavailable();
}

void LiveMenuBarSystemActions::restartAgent(const std::string& label) {
  Command command;
  const std::string unit = label == AgentService::serviceLabel ? AgentService::unitName : label + ".service";
  command.arguments = {"systemctl", "--user", "restart", "--", unit};
  command.timeLimit = options_.restartTimeLimit;
  const auto result = options_.commands->run(command);
  if (result.succeeded()) return;
  // A program may print any bytes, so the output is made well-formed UTF-8 before it becomes part
  // of the error.
  const std::string output = UnicodeText::wellFormedUtf8(result.standardOutput + result.standardError);
  throw MenuBarSystemError::systemctlFailed(result.exitStatus, WhitespaceText::trimmed(output));
}

bool LiveMenuBarSystemActions::openLogDirectory(const std::filesystem::path& logDirectory) {
  // The agent makes the folder when it first serves; before that the file manager would only
  // report a folder that does not exist.
  std::error_code ignored;
  // create_directories is true only when it made the folder, so one that already exists keeps its
  // permissions. A failure gives false as well, and show() is tried all the same.
  if (std::filesystem::create_directories(logDirectory, ignored)) {
    std::filesystem::permissions(logDirectory, std::filesystem::perms::owner_all, ignored);
  }
  return show(logDirectory);
}

void LiveMenuBarSystemActions::openLoginItemSettings() {
  const AutostartEntry entry(options_.autostartFolder, std::string(autostartFileName));
  (void)show(entry.state() == AutostartEntry::State::present ? entry.file() : options_.autostartFolder);
}

bool LiveMenuBarSystemActions::show(const std::filesystem::path& item) {
  // An empty callback counts like one that returned false: both lead on to xdg-open.
  if (options_.showItems && options_.showItems({item})) return true;
  if (!openerOnPath()) return false;
  // The thread captures the shared runner and a copy of the path, not `this`, so it may outlive
  // this object. The catch matters because an exception leaving a thread's function ends the whole
  // process.
  std::thread([commands = options_.commands, item] {
    try {
      Command command;
      command.arguments = {"xdg-open", item.string()};
      commands->run(command);
    } catch (const std::exception&) {
      // The opener went between the look and the start: nothing more to try.
    }
  }).detach();
  // True means that an opener was found and its thread started; how xdg-open itself ends is not
  // reported.
  return true;
}

}  // namespace kestrova
