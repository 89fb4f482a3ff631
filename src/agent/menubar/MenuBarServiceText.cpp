/*
 * Words what the tray says about setting up, starting and stopping the agent, and fills in the
 * values of each case. rawValue() maps an enumerator to its sentence, and formatted() copies that
 * sentence and puts the arguments in from left to right.
 */
#include "agent/menubar/MenuBarServiceText.h"

namespace kestrova {

std::string_view rawValue(MenuBarServiceText text) {
  switch (text) {
    case MenuBarServiceText::sharingNotSetUp:
      return "Sharing is not set up for this user yet. Choose Start Sharing to set it up.";
    case MenuBarServiceText::noAnswerAfterStart:
      return "the agent did not answer within %@ seconds.";
    case MenuBarServiceText::noAnswerWithLastLine:
      return "the agent did not answer within %@ seconds. Its last message: %@";
    case MenuBarServiceText::agentEnded:
      return "the agent stopped right after it started.";
    case MenuBarServiceText::agentEndedWithReason:
      return "the agent stopped right after it started: %@";
    case MenuBarServiceText::portTaken:
      return "another program answers on port %@, so the agent cannot serve there.";
    case MenuBarServiceText::portTakenWithReason:
      return "another program answers on port %@, so the agent cannot serve there. The agent said: %@";
    case MenuBarServiceText::agentDidNotStop:
      return "the running agent (process %@) did not stop.";
    case MenuBarServiceText::exitedWithStatus:
      return "it exited with status %@.";
    case MenuBarServiceText::endedBySignal:
      return "it was ended by signal %@ (%@).";
    case MenuBarServiceText::unitResult:
      return "the service manager reports “%@”.";
  }
  // Reached only by a value that is none of the enumerators, since every case above returns;
  // formatted() then gives an empty string.
  return {};
}

std::string formatted(MenuBarServiceText text, std::initializer_list<std::string> arguments) {
  std::string wording(rawValue(text));
  std::size_t from = 0;
  for (const std::string& argument : arguments) {
    const std::size_t placeholder = wording.find("%@", from);
    if (placeholder == std::string::npos) break;
    wording.replace(placeholder, 2, argument);
    // The search goes on behind the inserted text, so a "%@" inside a log line is not taken for a
    // placeholder. For endedBySignal with "9" and "Killed", the first "%@" is at 23, the next
    // search starts at 24, and the result is "it was ended by signal 9 (Killed)."
    from = placeholder + argument.size();
  }
  return wording;
}

}  // namespace kestrova
