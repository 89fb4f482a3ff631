/*
 * Holds the desktop build's English wordings and fills their placeholders. rawValue() supplies the
 * template, and the two formatted() overloads put arguments in place of "%@" from left to right.
 * Nothing checks that the number of arguments matches the template, so the caller must choose the
 * overload that fits the text. describedForUser() stands apart from the table and words a request
 * error as a clause.
 */
#include "agent/menubar/MenuBarDesktopText.h"

namespace kestrova {

// The views point at string literals and stay valid for the whole run. The switch has no default,
// which lets a compiler warn when a new enumerator has no wording.
std::string_view rawValue(MenuBarDesktopText text) {
  switch (text) {
    case MenuBarDesktopText::addingFolder:
      return "Adding “%@”…";
    case MenuBarDesktopText::notBeingServed:
      return "Not being served";
    case MenuBarDesktopText::noUserServiceManager:
      return "The agent runs as a program of your session and starts again when you log in.";
    case MenuBarDesktopText::sharingStopped:
      return "Sharing is stopped. Choose Start Sharing to start it again.";
    case MenuBarDesktopText::serviceFailed:
      return "Sharing stopped after an error.";
    case MenuBarDesktopText::serviceFailedWithReason:
      return "Sharing stopped after an error: %@";
    case MenuBarDesktopText::setUpFirst:
      return "Sharing is not set up yet. Choose Start Sharing first, then connect your iPhone.";
    case MenuBarDesktopText::logsAreIn:
      return "Nothing here can open folders. The logs are in %@";
    case MenuBarDesktopText::agentStoppedWhilePairing:
      return "The agent stopped, so this code no longer works. Start sharing again, then create a new code.";
    case MenuBarDesktopText::indexNotSaved:
      return "Changes to the shared folders cannot be saved (%@). Free space on the disk that holds the agent's state.";
    case MenuBarDesktopText::portTaken:
      return "Another program answers on port %@, so the agent cannot serve there. Quit that program, then choose "
             "Start Sharing.";
    case MenuBarDesktopText::otherSetupsAgent:
      return "An agent set up for another user or folder answers on port %@, so this one cannot serve there. Stop "
             "that agent, then choose Start Sharing.";
    case MenuBarDesktopText::runsOutsideService:
      return "The agent was started apart from its login service.";
    case MenuBarDesktopText::starting:
      return "Starting…";
    case MenuBarDesktopText::startingDetail:
      return "The agent is starting. This can take a moment.";
    case MenuBarDesktopText::failed:
      return "Failed";
    case MenuBarDesktopText::serviceRestarting:
      return "The service manager will start it again shortly.";
    case MenuBarDesktopText::restartedByManager:
      // Ends in the placeholder without a full stop, so the argument must bring its own, as
      // endedUnexpectedly does: "… after it stopped: it ended unexpectedly."
      return "The service manager started the agent again after it stopped: %@";
    case MenuBarDesktopText::endedUnexpectedly:
      return "it ended unexpectedly.";
    case MenuBarDesktopText::folderAlreadyShared:
      return "“%@” is already shared.";
    case MenuBarDesktopText::folderInsideShared:
      // Needs the overload with two arguments; with one, the second "%@" would stay in the shown
      // text.
      return "“%@” is already shared: it is inside “%@”.";
    case MenuBarDesktopText::addedWhileStopped:
      return "Added “%@”. It will be shared once sharing runs.";
    case MenuBarDesktopText::notResponding:
      return "Not Responding";
    case MenuBarDesktopText::agentNotAnswering:
      return "The agent (process %@) is running but does not answer. It may be stopped or overloaded.";
    case MenuBarDesktopText::agentRunsSilently:
      // Begins in lower case, unlike most texts here, so it reads on from a lead-in rather than
      // standing alone.
      return "the agent (process %@) is already running but does not answer, so no second one was started. "
             "Let it go on, or end it, then choose Start Sharing.";
  }
  // Reached only by a value that is none of the enumerators; formatted() then returns an empty
  // string.
  return {};
}

// Replaces the first "%@" only. A text without a placeholder comes back unchanged and the argument
// is dropped.
std::string formatted(MenuBarDesktopText text, const std::string& argument) {
  std::string wording(rawValue(text));
  if (const auto placeholder = wording.find("%@"); placeholder != std::string::npos) {
    wording.replace(placeholder, 2, argument);
  }
  return wording;
}

std::string formatted(MenuBarDesktopText text, const std::string& first, const std::string& second) {
  std::string wording(rawValue(text));
  std::size_t from = 0;
  for (const std::string* argument : {&first, &second}) {
    // The search starts after the text just inserted, so a "%@" inside an argument is left alone.
    // With folderInsideShared, a folder named "x%@" and a second argument "Docs", the result says
    // “x%@” is inside “Docs”; a search from the start would put "Docs" into the folder's name.
    const std::size_t placeholder = wording.find("%@", from);
    // Fewer placeholders than arguments: the remaining arguments are dropped.
    if (placeholder == std::string::npos) break;
    wording.replace(placeholder, 2, *argument);
    from = placeholder + argument->size();
  }
  return wording;
}

// The clauses start in lower case and carry no full stop, because they finish a sentence begun by
// the caller. A new one should keep that form.
std::string describedForUser(const MenuBarAgentError& error) {
  using Case = MenuBarAgentError::Case;
  switch (error.errorCase()) {
    case Case::pairingUnavailable: return "pairing is not available on this agent";
    // The only case that uses status(): 503 gives "the agent answered with an error (HTTP 503)".
    case Case::httpStatus: return "the agent answered with an error (HTTP " + std::to_string(error.status()) + ")";
    case Case::tokenMissing: return "the access token file is missing";
    case Case::unreachable: return "the agent is not responding";
    case Case::unauthorized: return "the agent rejected the access token";
    case Case::notSupported: return "the agent does not offer this";
    case Case::busy: return "the agent is busy; try again in a moment";
    case Case::pairingKeyUnavailable: return "the agent has no pairing key for this computer yet";
    case Case::invalidResponse: return "the agent's answer could not be read";
    case Case::notSetUp: return "sharing is not set up yet";
  }
  // Keeps the caller's sentence complete for a value outside the listed cases.
  return "the agent could not be asked";
}

}  // namespace kestrova
