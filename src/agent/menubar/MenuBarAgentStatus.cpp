/*
 * Turns the agent's JSON status document into MenuBarAgentStatus values. The overload for the
 * whole document reads the top-level keys and asks for the nested objects by type; the unnamed
 * JsonTag parameter tells the overloads apart, which would otherwise differ only in their return
 * type. Optional keys stay empty when absent, so callers can tell "not said" from false or zero.
 */
#include "agent/menubar/MenuBarAgentStatus.h"

namespace kestrova {

// The overloads below set no date style themselves, so the reader must be made with this format
// for the Date keys to be read as ISO-8601.
JsonFormat MenuBarAgentStatus::jsonFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  return format;
}

MenuBarAgentStatus::RootAccess decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::RootAccess>) {
  MenuBarAgentStatus::RootAccess access;
  // Read with decode, not decodeIfPresent: an entry without a path is an error, not an entry with
  // an empty path.
  access.path = reader.decode<std::string>("path");
  access.securityScopedBookmarkProvided = reader.decodeIfPresent<bool>("securityScopedBookmarkProvided");
  access.securityScopedAccessActive = reader.decodeIfPresent<bool>("securityScopedAccessActive");
  access.error = reader.decodeIfPresent<std::string>("error");
  return access;
}

MenuBarAgentStatus::Transport decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Transport>) {
  MenuBarAgentStatus::Transport transport;
  transport.httpsPort = reader.decodeIfPresent<std::int64_t>("httpsPort");
  transport.httpsRunning = reader.decodeIfPresent<bool>("httpsRunning");
  return transport;
}

MenuBarAgentStatus::Disk decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Disk>) {
  MenuBarAgentStatus::Disk disk;
  disk.freeBytes = reader.decodeIfPresent<std::int64_t>("freeBytes");
  disk.thresholdBytes = reader.decodeIfPresent<std::int64_t>("thresholdBytes");
  // Taken as sent, never worked out from the two sizes: freeBytes 5 and thresholdBytes 10 without
  // "low" leave it empty.
  disk.low = reader.decodeIfPresent<bool>("low");
  return disk;
}

MenuBarAgentStatus::Relay decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus::Relay>) {
  MenuBarAgentStatus::Relay relay;
  relay.configured = reader.decodeIfPresent<bool>("configured");
  relay.connected = reader.decodeIfPresent<bool>("connected");
  return relay;
}

MenuBarAgentStatus decodeJson(const JsonReader& reader, JsonTag<MenuBarAgentStatus>) {
  MenuBarAgentStatus status;
  status.status = reader.decode<std::string>("status");
  status.itemCount = reader.decodeIfPresent<std::int64_t>("itemCount");
  status.generatedAt = reader.decodeIfPresent<Date>("generatedAt");
  status.agentHeartbeatAt = reader.decodeIfPresent<Date>("agentHeartbeatAt");
  status.selectedRootCount = reader.decodeIfPresent<std::int64_t>("selectedRootCount");
  status.rootAccess = reader.decodeIfPresent<std::vector<MenuBarAgentStatus::RootAccess>>("rootAccess");
  status.transport = reader.decodeIfPresent<MenuBarAgentStatus::Transport>("transport");
  // Independent of the "low" inside "disk": neither fills in for the other here.
  status.diskLow = reader.decodeIfPresent<bool>("diskLow");
  status.disk = reader.decodeIfPresent<MenuBarAgentStatus::Disk>("disk");
  status.powerState = reader.decodeIfPresent<std::string>("powerState");
  status.lastWakeAt = reader.decodeIfPresent<Date>("lastWakeAt");
  status.uptimeSinceWake = reader.decodeIfPresent<double>("uptimeSinceWake");
  // Build is an alias of LanAPIAgentBuildPayload, so a change to how that type decodes changes
  // this document too.
  status.agent = reader.decodeIfPresent<MenuBarAgentStatus::Build>("agent");
  status.relay = reader.decodeIfPresent<MenuBarAgentStatus::Relay>("relay");
  status.lastRequestAt = reader.decodeIfPresent<Date>("lastRequestAt");
  return status;
}

}  // namespace kestrova
