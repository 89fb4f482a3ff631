#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "phone/relay/DirectRelayHubStatus.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The relay service's answer about one tunnel (GET <relay>/v2/tunnels/<tunnel>/status).
struct DirectRelayWorkerTunnelStatus {
  struct Bridge {
    bool connected = false;
    std::optional<std::string> connectedAt;  // the relay's own time text, not interpreted
    friend bool operator==(const Bridge&, const Bridge&) = default;
  };
  struct Day {
    std::optional<std::string> day;
    std::optional<std::int64_t> requests;
    std::optional<std::int64_t> relayedBytes;
    friend bool operator==(const Day&, const Day&) = default;
  };
  struct Usage {
    std::optional<Day> today;
    std::optional<std::int64_t> dailyByteLimit;  // nothing: no daily limit
    friend bool operator==(const Usage&, const Usage&) = default;
  };

  std::string status;
  std::string relayMode;
  std::int64_t storedBytes = 0;
  std::string tunnelID;
  std::string targetDeviceID;
  Bridge bridge;
  std::optional<std::int64_t> inflightStreams;
  std::optional<Usage> usage;

  friend bool operator==(const DirectRelayWorkerTunnelStatus&, const DirectRelayWorkerTunnelStatus&) = default;

  // The hub model of this one tunnel: "bridge_offline" while the Mac's bridge is away, today's
  // counts (0 when unknown), and the quota state "exceeded" once today's bytes reach a daily limit.
  DirectRelayHubStatus hubStatus() const;
};

// Keys equal the field names; required keys must be present, absent optionals are left out.
JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Bridge& bridge, const JsonFormat& format);
DirectRelayWorkerTunnelStatus::Bridge decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Bridge>);
JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Day& day, const JsonFormat& format);
DirectRelayWorkerTunnelStatus::Day decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Day>);
JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Usage& usage, const JsonFormat& format);
DirectRelayWorkerTunnelStatus::Usage decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Usage>);
JsonValue encodeJson(const DirectRelayWorkerTunnelStatus& status, const JsonFormat& format);
DirectRelayWorkerTunnelStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus>);

}  // namespace kestrova
