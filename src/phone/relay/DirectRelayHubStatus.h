#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// One tunnel's usage at the relay service.
struct DirectRelayTunnelStatus {
  std::string tunnelID;
  std::string targetDeviceID;
  std::int64_t relayedBytes = 0;
  std::optional<std::int64_t> relayByteLimit;  // nothing: no quota
  std::string quotaState;

  // "Relay tunnel <id> used <bytes>[ of <limit>] (<state>)"
  std::string usageSummary() const;

  friend bool operator==(const DirectRelayTunnelStatus&, const DirectRelayTunnelStatus&) = default;
};

// Usage of one tunnel, or of the whole service, prepared for display.
struct DirectRelayUsageSnapshot {
  std::optional<std::string> tunnelID;
  std::optional<std::string> targetDeviceID;
  std::int64_t relayedBytes = 0;
  std::optional<std::int64_t> relayByteLimit;
  std::string quotaState;
  std::int64_t storedBytes = 0;
  std::int64_t tunnelCount = 0;

  std::string usageText() const;
  std::string quotaText() const;  // "Unlimited" without a limit
  std::string storageText() const;
  // relayed / limit clamped to 0...1; nothing without a limit of at least 1.
  std::optional<double> usageFraction() const;
  // "Relay quota exhausted" for an exhausted state word, "Relay quota almost full" from 90 % of a
  // limit, "Relay is storing buffered bytes" while bytes are stored; else nothing.
  std::optional<std::string> quotaWarningText() const;

  friend bool operator==(const DirectRelayUsageSnapshot&, const DirectRelayUsageSnapshot&) = default;
};

// The relay service's description of itself. Plain values and pure operations.
struct DirectRelayHubStatus {
  std::string status;
  std::string relayMode;
  std::int64_t pendingRequests = 0;
  std::int64_t inflightRequests = 0;
  std::int64_t completedRequests = 0;
  std::int64_t storedBytes = 0;
  std::int64_t totalRelayedBytes = 0;
  std::int64_t tunnelCount = 0;
  std::vector<DirectRelayTunnelStatus> tunnels;

  // Units of 1024, truncating: "1023 B", "1 KB", "5 GB"; GB is the largest unit.
  static std::string byteText(std::int64_t bytes);

  // The first tunnel whose identifier equals the trimmed one exactly; nothing for a blank one.
  std::optional<DirectRelayTunnelStatus> tunnel(std::string_view matching) const;
  // "<tunnel summary or 'Relay used <total>'>; stores <bytes>; <n> tunnel[s]"
  std::string usageSummary(const std::optional<std::string>& preferredTunnelID) const;
  // The preferred tunnel's figures when it is listed; otherwise the service's total with no tunnel,
  // no limit and the state "unknown". Stored bytes and tunnel count are always the service's.
  DirectRelayUsageSnapshot usageSnapshot(const std::optional<std::string>& preferredTunnelID) const;

  friend bool operator==(const DirectRelayHubStatus&, const DirectRelayHubStatus&) = default;
};

// Keys equal the field names; required keys must be present, absent optionals are left out.
JsonValue encodeJson(const DirectRelayTunnelStatus& tunnel, const JsonFormat& format);
DirectRelayTunnelStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayTunnelStatus>);
JsonValue encodeJson(const DirectRelayUsageSnapshot& snapshot, const JsonFormat& format);
DirectRelayUsageSnapshot decodeJson(const JsonReader& reader, JsonTag<DirectRelayUsageSnapshot>);
JsonValue encodeJson(const DirectRelayHubStatus& hub, const JsonFormat& format);
DirectRelayHubStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayHubStatus>);

}  // namespace kestrova
