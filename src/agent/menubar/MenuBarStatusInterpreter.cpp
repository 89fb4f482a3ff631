/*
 * Reduces the outcome of one status poll to the single state the tray shows. state() sends a
 * failed call to stateForFailure() and a document to stateForDocument(), where the order of the
 * checks decides which of several conditions is shown. awayFromHome() reads the relay part of the
 * same document separately. Nothing is kept between calls, and the caller passes in the current
 * time.
 */
#include "agent/menubar/MenuBarStatusInterpreter.h"

namespace kestrova {

namespace {

constexpr auto staleHeartbeatAge = std::chrono::seconds(180);
constexpr double recentWakeSeconds = 60.0;

MenuBarAgentState stateForFailure(const MenuBarAgentError& failure) {
  using Case = MenuBarAgentError::Case;
  using State = MenuBarAgentState;
  using Issue = MenuBarAgentIssue;
  switch (failure.errorCase()) {
    case Case::unreachable: return State{State::Stopped{}};
    case Case::notSetUp: return State{State::NotSetUp{}};
    case Case::tokenMissing: return State{State::NeedsAttention{Issue{Issue::TokenMissing{}}}};
    case Case::unauthorized: return State{State::NeedsAttention{Issue{Issue::TokenRejected{}}}};
    case Case::httpStatus: return State::needing({failure.status()});
    case Case::notSupported: return State::needing({404});
    case Case::busy: return State::needing({503});
    case Case::pairingUnavailable:
    case Case::pairingKeyUnavailable:
    case Case::invalidResponse: break;
  }
  // The cases that break out of the switch end here, as does a value outside the enumerators.
  return State::needing({200});
}

MenuBarAgentState stateForDocument(const MenuBarAgentStatus& status, Date now) {
  using State = MenuBarAgentState;
  const bool diskLow = status.diskLow.value_or(false) || (status.disk && status.disk->low.value_or(false));
  // The top-level flag can be set without a disk section; the state then carries no free byte
  // count.
  if (diskLow) return State{State::DiskLow{status.disk ? status.disk->freeBytes : std::nullopt}};
  if (status.powerState == "waking" || status.powerState == "sleeping") return State{State::RecoveringFromSleep{}};
  // lastWakeAt only has to be present; its value is not compared. An uptime of 59.9 counts as
  // recovering, 60 does not. Standing before the heartbeat check, this keeps a heartbeat that aged
  // during the sleep from showing as a fault just after the wake.
  if (status.lastWakeAt && status.uptimeSinceWake && *status.uptimeSinceWake < recentWakeSeconds) {
    return State{State::RecoveringFromSleep{}};
  }
  // A heartbeat exactly 180 s old still passes, 181 s does not. A missing one, or one later than
  // `now`, passes too.
  if (status.agentHeartbeatAt && now - *status.agentHeartbeatAt > staleHeartbeatAge) {
    return State{State::NeedsAttention{MenuBarAgentIssue{MenuBarAgentIssue::HeartbeatStale{*status.agentHeartbeatAt}}}};
  }
  if (status.status == "ok") return State{State::Running{status.itemCount}};
  return State{State::NeedsAttention{MenuBarAgentIssue{MenuBarAgentIssue::SnapshotUnavailable{}}}};
}

}  // namespace

MenuBarAgentState MenuBarStatusInterpreter::state(const MenuBarStatusOutcome& outcome, Date now) {
  if (const auto* failure = std::get_if<MenuBarAgentError>(&outcome)) return stateForFailure(*failure);
  return stateForDocument(std::get<MenuBarAgentStatus>(outcome), now);
}

std::optional<MenuBarText> MenuBarStatusInterpreter::awayFromHome(const MenuBarAgentStatus& status) {
  if (!status.relay) return std::nullopt;
  // An absent "configured" counts as not configured, and below an absent "connected" as not
  // connected.
  if (!status.relay->configured.value_or(false)) return MenuBarText::noRelay;
  return status.relay->connected.value_or(false) ? MenuBarText::throughRelay : MenuBarText::relayNotConnected;
}

}  // namespace kestrova
