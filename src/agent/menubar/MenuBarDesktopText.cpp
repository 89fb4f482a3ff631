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
