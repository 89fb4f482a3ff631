/*
 * Converts the power history and its nested recovery record to JSON and back. Each type has an
 * encoder and a decoder that must agree on key names and on which keys may be missing. The outer
 * pair handles "lastRecovery" through its type, so the inner pair defines that block's shape.
 */
#include "agent/common/AgentPowerStatus.h"

namespace kestrova {

// HTTPS health is left out when there was no verdict, which keeps "unknown" apart from an
// unhealthy false; the other flags are written even when false.
JsonValue encodeJson(const AgentWakeRecoveryStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("trigger", status.trigger)
      .add("completedAt", status.completedAt)
      .add("httpListenerHealthy", status.httpListenerHealthy)
      .add("httpListenerRebound", status.httpListenerRebound)
      .addIfPresent("httpsListenerHealthy", status.httpsListenerHealthy)
      .add("httpsListenerRebound", status.httpsListenerRebound)
      .addIfPresent("listenerError", status.listenerError)
      .add("catchUpChangedPathCount", status.catchUpChangedPathCount)
      .add("catchUpFullScanRequested", status.catchUpFullScanRequested)
      .build();
}

// The unnamed tag parameter carries no data: it only selects this overload by type, since a return
// type alone cannot.
AgentWakeRecoveryStatus decodeJson(const JsonReader& reader, JsonTag<AgentWakeRecoveryStatus>) {
  AgentWakeRecoveryStatus status;
  status.trigger = reader.decode<std::string>("trigger");
  status.completedAt = reader.decode<Date>("completedAt");
  status.httpListenerHealthy = reader.decode<bool>("httpListenerHealthy");
  status.httpListenerRebound = reader.decode<bool>("httpListenerRebound");
  status.httpsListenerHealthy = reader.decodeIfPresent<bool>("httpsListenerHealthy");
  status.httpsListenerRebound = reader.decode<bool>("httpsListenerRebound");
  status.listenerError = reader.decodeIfPresent<std::string>("listenerError");
  status.catchUpChangedPathCount = reader.decode<std::int64_t>("catchUpChangedPathCount");
  status.catchUpFullScanRequested = reader.decode<bool>("catchUpFullScanRequested");
  return status;
}

// A history without any sleep, wake or recovery still yields "state", "uptimeSinceWake" and
// "wakeCount"; the other keys appear once their values are set.
JsonValue encodeJson(const AgentPowerStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("state", status.state)
      .addIfPresent("lastSleepAt", status.lastSleepAt)
      .addIfPresent("lastWakeAt", status.lastWakeAt)
      .add("uptimeSinceWake", status.uptimeSinceWake)
      .add("wakeCount", status.wakeCount)
      .addIfPresent("lastRecovery", status.lastRecovery)
      .addIfPresent("idleSleep", status.idleSleep)
      .build();
}

AgentPowerStatus decodeJson(const JsonReader& reader, JsonTag<AgentPowerStatus>) {
  AgentPowerStatus status;
  status.state = reader.decode<std::string>("state");
  status.lastSleepAt = reader.decodeIfPresent<Date>("lastSleepAt");
  status.lastWakeAt = reader.decodeIfPresent<Date>("lastWakeAt");
  // Taken as stored, not worked out again from "lastWakeAt", so it is the uptime as of the moment
  // of writing.
  status.uptimeSinceWake = reader.decode<double>("uptimeSinceWake");
  status.wakeCount = reader.decode<std::int64_t>("wakeCount");
  status.lastRecovery = reader.decodeIfPresent<AgentWakeRecoveryStatus>("lastRecovery");
  status.idleSleep = reader.decodeIfPresent<AgentIdleSleepStatus>("idleSleep");
  return status;
}

}  // namespace kestrova
