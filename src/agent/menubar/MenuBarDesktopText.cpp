#include "agent/menubar/MenuBarDesktopText.h"

namespace kestrova {

std::string_view rawValue(MenuBarDesktopText text) {
  switch (text) {
    case MenuBarDesktopText::addingFolder:
      return "Adding “%@”…";
    case MenuBarDesktopText::startedWithoutService:
      return "Sharing started. This session has no service manager, so sharing stops when you log out.";
    case MenuBarDesktopText::restartWithoutService:
      return "background sharing is unavailable in this session. Restart the agent where it was started.";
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
