#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrova {

// What the tray says about setting the agent up and starting it on this desktop, where the fixed
// text table (MenuBarText) has no entry. Placeholders are filled in order, as formatted() does.
enum class MenuBarServiceText {
  sharingNotSetUp,       // the detail of the "not set up" state
  noAnswerAfterStart,    // "%@": seconds waited
  noAnswerWithLastLine,  // "%@": seconds waited, "%@": the agent's last log line
  agentEnded,            // the started agent ended before it answered
  agentEndedWithReason,  // "%@": the agent's last log line
  portTaken,             // "%@": the port another program answers on
  portTakenWithReason,   // "%@": the port, "%@": the agent's last log line
  agentDidNotStop,       // "%@": the process id
  exitedWithStatus,      // how an agent ended: "%@" its exit status
  endedBySignal,         // how an agent ended: "%@" the signal's number, "%@" its name
  unitResult,            // how the service manager saw it end: "%@" its result
};

std::string_view rawValue(MenuBarServiceText text);
std::string formatted(MenuBarServiceText text, std::initializer_list<std::string> arguments);

}  // namespace kestrova
