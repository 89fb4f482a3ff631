#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// Texts of this desktop build that the tray's fixed table (MenuBarText) has no entry for: the
// progress of an added folder, a folder listed while no agent answers, and why the session cannot
// run the agent as a user service. They fill placeholders as MenuBarText's formatted() does.
enum class MenuBarDesktopText {
  addingFolder,               // "Adding “%@”…"
  notBeingServed,             // a folder of the roots file while no agent answers
  noUserServiceManager,       // why background sharing is unavailable
  indexNotSaved,              // the agent's folder index cannot write: "%@" is the agent's reason
};

std::string_view rawValue(MenuBarDesktopText text);
std::string formatted(MenuBarDesktopText text, const std::string& argument);

}  // namespace kestrova
