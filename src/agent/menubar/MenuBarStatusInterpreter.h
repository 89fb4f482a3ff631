#pragma once

#include <optional>
#include <variant>

#include "agent/menubar/MenuBarAgentError.h"
#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarAgentStatus.h"
#include "agent/menubar/MenuBarText.h"
#include "platform/time/Date.h"

namespace kestrova {

// What one status call gave: the document, or how the call failed.
using MenuBarStatusOutcome = std::variant<MenuBarAgentStatus, MenuBarAgentError>;

// Turns one status poll into the state the tray shows.
struct MenuBarStatusInterpreter {
  // A failed call: unreachable is stopped; tokenMissing and unauthorized are the token issues;
  // every other failure is an unexpected response (its status, 404 for notSupported, 503 for busy,
  // 200 for an answer that was there but unusable).
  // A document, first match wins: low disk (diskLow, or disk.low), "waking"/"sleeping" power
  // state, a wake less than 60 s ago (lastWakeAt present and uptimeSinceWake below 60), a
  // heartbeat more than 180 s before `now`, status exactly "ok" (running), else the snapshot is
  // unavailable.
  static MenuBarAgentState state(const MenuBarStatusOutcome& outcome, Date now);

  // How a phone away from home reaches the agent, for the "Away from home" row: noRelay unless
  // the relay is configured, then throughRelay or relayNotConnected. None when the document
  // carries no "relay" (the agent does not say).
  static std::optional<MenuBarText> awayFromHome(const MenuBarAgentStatus& status);
};

}  // namespace kestrova
