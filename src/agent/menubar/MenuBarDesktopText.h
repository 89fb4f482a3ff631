#pragma once

#include <string>
#include <string_view>

#include "agent/menubar/MenuBarAgentError.h"

namespace kestrova {

// Texts of this desktop build that the tray's fixed table (MenuBarText) has no entry for: the
// progress of an added folder, a folder listed while no agent answers, and why the session cannot
// run the agent as a user service. They fill placeholders as MenuBarText's formatted() does.
enum class MenuBarDesktopText {
  addingFolder,               // "Adding “%@”…"
  notBeingServed,             // a folder of the roots file while no agent answers
  noUserServiceManager,       // how the agent runs, and starts at login, where no service manager does
  sharingStopped,             // the service's agent is not running
  serviceFailed,              // the service's agent ended with an error
  serviceFailedWithReason,    // the same, "%@": the agent's last message
  setUpFirst,                 // an operation that needs the agent before sharing was ever set up
  logsAreIn,                  // nothing here can show a folder: "%@" is the log folder
  agentStoppedWhilePairing,   // the agent went while a pairing code was shown
  indexNotSaved,              // the agent's folder index cannot write: "%@" is the agent's reason
  portTaken,                  // another program answers on the agent's port, "%@"
  otherSetupsAgent,           // another setup's agent answers on the agent's port, "%@"
  runsOutsideService,         // this setup's agent answers, started apart from its service
  starting,                   // the state's title from Start Sharing until the agent answers or ends
  startingDetail,             // the line under it
  failed,                     // the state's title once the agent ended in failure
  serviceRestarting,          // follows the failure's reason while the service manager restarts it
  restartedByManager,         // the agent ended, "%@" why, and the service manager started it again
  endedUnexpectedly,          // why an agent ended, where nothing tells more
  folderAlreadyShared,        // "%@": the folder's name
  folderInsideShared,         // "%@": the folder's name, then "%@": the shared folder holding it
  addedWhileStopped,          // "%@": the folder's name, added while no agent runs
  notResponding,              // the state's title while this setup's agent runs without answering
  agentNotAnswering,          // the line under it, "%@": the agent's process id
  agentRunsSilently,          // why Start Sharing starts no second agent beside it, "%@": its process id
};

std::string_view rawValue(MenuBarDesktopText text);
std::string formatted(MenuBarDesktopText text, const std::string& argument);
std::string formatted(MenuBarDesktopText text, const std::string& first, const std::string& second);

// A failed request to the agent in the user's words, for the end of a sentence such as "Could not
// get a pairing code: …" (the error's own what() names its case, for logs).
std::string describedForUser(const MenuBarAgentError& error);

}  // namespace kestrova
