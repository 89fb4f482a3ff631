#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The LAN listeners as status.json's "lanAPI" block reports them; the LAN server fills it, or the
// runtime from its configuration while no server runs. The three HTTPS facts are absent without
// an HTTPS listener.
struct AgentLanAPIStatus {
  bool enabled = true;
  std::string host;
  std::int64_t port = 0;
  bool running = false;
  std::optional<std::int64_t> httpsPort;
  std::optional<bool> httpsRunning;
  std::optional<std::string> tlsCertificateSHA256;
  std::string snapshotPath;
  bool requiresEncryptedTransport = false;

  friend bool operator==(const AgentLanAPIStatus&, const AgentLanAPIStatus&) = default;
};

JsonValue encodeJson(const AgentLanAPIStatus& status, const JsonFormat& format);
AgentLanAPIStatus decodeJson(const JsonReader& reader, JsonTag<AgentLanAPIStatus>);

}  // namespace kestrova
