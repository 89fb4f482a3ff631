#include "agent/menubar/MenuBarDesktopText.h"

namespace kestrova {

std::string_view rawValue(MenuBarDesktopText text) {
  switch (text) {
    case MenuBarDesktopText::addingFolder:
      return "Adding “%@”…";
    case MenuBarDesktopText::notBeingServed:
      return "Not being served";
    case MenuBarDesktopText::noUserServiceManager:
      return "This session has no user service manager, so the agent runs as a program of the session.";
    case MenuBarDesktopText::indexNotSaved:
      return "Changes to the shared folders cannot be saved (%@). Free space on the disk that holds the agent's state.";
  }
  return {};
}

std::string formatted(MenuBarDesktopText text, const std::string& argument) {
  std::string wording(rawValue(text));
  if (const auto placeholder = wording.find("%@"); placeholder != std::string::npos) {
    wording.replace(placeholder, 2, argument);
  }
  return wording;
}

}  // namespace kestrova
