#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/time/Date.h"

namespace kestrova {

// Why an answering agent still needs the user's attention. Equal when case and payload are.
struct MenuBarAgentIssue {
  struct HeartbeatStale {
    Date since;
    friend bool operator==(const HeartbeatStale&, const HeartbeatStale&) = default;
  };
  struct UnexpectedResponse {
    std::int64_t status = 0;
    friend bool operator==(const UnexpectedResponse&, const UnexpectedResponse&) = default;
  };
  struct TokenMissing {
    friend bool operator==(const TokenMissing&, const TokenMissing&) = default;
  };
  struct TokenRejected {
    friend bool operator==(const TokenRejected&, const TokenRejected&) = default;
  };
  struct SnapshotUnavailable {
    friend bool operator==(const SnapshotUnavailable&, const SnapshotUnavailable&) = default;
  };
  // The agent's folder index cannot write (a full or failing disk): what phones see stops moving.
  struct IndexNotSaved {
    std::string reason;  // the agent's own words
    friend bool operator==(const IndexNotSaved&, const IndexNotSaved&) = default;
  };

  // Something answers on the agent's port that knows neither of its status routes: another
  // program holds the port, and no agent of this setup can serve there.
  struct PortTaken {
    std::int64_t port = 0;
    friend bool operator==(const PortTaken&, const PortTaken&) = default;
  };

  // An agent answers on the port that refuses this setup's token while no agent of this setup
  // runs: one set up for another user or state folder holds the port.
  struct OtherSetupsAgent {
    std::int64_t port = 0;
    friend bool operator==(const OtherSetupsAgent&, const OtherSetupsAgent&) = default;
  };

  std::variant<HeartbeatStale, UnexpectedResponse, TokenMissing, TokenRejected, SnapshotUnavailable, IndexNotSaved,
               PortTaken, OtherSetupsAgent>
      value;

  // The line shown under the title. A stale heartbeat is told relative to `now`.
  std::string detail(Date now) const;

  friend bool operator==(const MenuBarAgentIssue&, const MenuBarAgentIssue&) = default;
};

// The agent's condition as the tray shows it. `checking` is only the tray's state before the first
// answer; the interpretation of an answer never produces it.
struct MenuBarAgentState {
  struct Running {
    std::optional<std::int64_t> itemCount;
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct DiskLow {
    std::optional<std::int64_t> freeBytes;
    friend bool operator==(const DiskLow&, const DiskLow&) = default;
  };
  struct NeedsAttention {
    MenuBarAgentIssue issue;
    friend bool operator==(const NeedsAttention&, const NeedsAttention&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct RecoveringFromSleep {
    friend bool operator==(const RecoveringFromSleep&, const RecoveringFromSleep&) = default;
  };
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  // No setup was ever made for this user: no agent can answer until Start Sharing makes one.
  struct NotSetUp {
    friend bool operator==(const NotSetUp&, const NotSetUp&) = default;
  };

  std::variant<Running, DiskLow, NeedsAttention, Checking, RecoveringFromSleep, Stopped, NotSetUp> value = Checking{};

  static MenuBarAgentState needing(MenuBarAgentIssue::UnexpectedResponse issue) { return {NeedsAttention{{issue}}}; }

  std::string title() const;
  // The line under the title, or none (running without a count, checking). Built anew on every
  // call, so a stale heartbeat's age follows `now`.
  std::optional<std::string> detail(Date now) const;

  friend bool operator==(const MenuBarAgentState&, const MenuBarAgentState&) = default;
};

// Numbers and dates in the tray's texts.
struct MenuBarFormat {
  // "1,234,567": decimal with a comma between groups of three.
  static std::string count(std::int64_t value);
  // A file size in decimal units: "0 bytes", "1 byte", "999 bytes", "12 KB", "1.5 MB", "2.35 GB".
  static std::string byteCount(std::int64_t bytes);
  // `date` relative to `now` in the locale's words: "5 sec. ago", "2 hr. ago", "4 days ago", "in 3
  // min." in English (one wording for the view model and the windows).
  static std::string relative(Date date, Date now);
};

}  // namespace kestrova
