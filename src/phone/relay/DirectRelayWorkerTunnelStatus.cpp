/*
 * Translates the relay's status answer for one tunnel between JSON and its struct, and condenses
 * it into the hub status model. Decoding the outer object pulls in the bridge, usage and day
 * decoders through the reader, and encoding nests the same way. hubStatus() works only on the
 * decoded fields, so it can be called on a value built by hand as well.
 */
#include "phone/relay/DirectRelayWorkerTunnelStatus.h"

namespace kestrova {
namespace {

// A missing key and an explicit null both become nullopt. Since encoding leaves absent optionals
// out, a null that was read is not written back as null.
template <class T>
std::optional<T> optionalTunnelMember(const JsonReader& reader, std::string_view key) {
  const auto member = reader.member(key);
  if (!member || member->isNull()) return std::nullopt;
  return member->get<T>();
}

}  // namespace

DirectRelayHubStatus DirectRelayWorkerTunnelStatus::hubStatus() const {
  // Usage and today are each optional, so both layers are unwrapped here before a count is read.
  const std::optional<Day> today = usage ? usage->today : std::nullopt;
  const std::int64_t relayed = today ? today->relayedBytes.value_or(0) : 0;
  const std::optional<std::int64_t> limit = usage ? usage->dailyByteLimit : std::nullopt;
  // The comparison is inclusive: with a limit of 1000, 999 bytes is "ok" and 1000 is "exceeded". A
  // limit of 0 is exceeded even with nothing relayed, while an absent limit never is.
  DirectRelayTunnelStatus tunnel{tunnelID, targetDeviceID, relayed, limit,
                                 limit && relayed >= *limit ? "exceeded" : "ok"};
  // A disconnected bridge overrides whatever status the relay reported. The initializers are
  // positional, so their order has to follow the member order of DirectRelayHubStatus.
  return DirectRelayHubStatus{bridge.connected ? status : "bridge_offline",
                              relayMode,
                              0,
                              inflightStreams.value_or(0),
                              today ? today->requests.value_or(0) : 0,
                              storedBytes,
                              relayed,
                              1,
                              {std::move(tunnel)}};
}

JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Bridge& bridge, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("connected", bridge.connected).addIfPresent("connectedAt", bridge.connectedAt).build();
}

DirectRelayWorkerTunnelStatus::Bridge decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Bridge>) {
  return {reader.decode<bool>("connected"), optionalTunnelMember<std::string>(reader, "connectedAt")};
}

JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Day& day, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .addIfPresent("day", day.day)
      .addIfPresent("requests", day.requests)
      .addIfPresent("relayedBytes", day.relayedBytes)
      .build();
}

DirectRelayWorkerTunnelStatus::Day decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Day>) {
  return {optionalTunnelMember<std::string>(reader, "day"), optionalTunnelMember<std::int64_t>(reader, "requests"),
          optionalTunnelMember<std::int64_t>(reader, "relayedBytes")};
}

JsonValue encodeJson(const DirectRelayWorkerTunnelStatus::Usage& usage, const JsonFormat& format) {
  return JsonObjectBuilder(format).addIfPresent("today", usage.today).addIfPresent("dailyByteLimit", usage.dailyByteLimit).build();
}

DirectRelayWorkerTunnelStatus::Usage decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus::Usage>) {
  return {optionalTunnelMember<DirectRelayWorkerTunnelStatus::Day>(reader, "today"),
          optionalTunnelMember<std::int64_t>(reader, "dailyByteLimit")};
}

JsonValue encodeJson(const DirectRelayWorkerTunnelStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", status.status)
      .add("relayMode", status.relayMode)
      .add("storedBytes", status.storedBytes)
      .add("tunnelID", status.tunnelID)
      .add("targetDeviceID", status.targetDeviceID)
      .add("bridge", status.bridge)
      .addIfPresent("inflightStreams", status.inflightStreams)
      .addIfPresent("usage", status.usage)
      .build();
}

DirectRelayWorkerTunnelStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayWorkerTunnelStatus>) {
  // Also positional: the order must match the declarations in the struct. Several neighbours are
  // strings, so swapping two of them, such as tunnelID and targetDeviceID, would still compile and
  // silently mix up the values.
  return {reader.decode<std::string>("status"),
          reader.decode<std::string>("relayMode"),
          reader.decode<std::int64_t>("storedBytes"),
          reader.decode<std::string>("tunnelID"),
          reader.decode<std::string>("targetDeviceID"),
          reader.decode<DirectRelayWorkerTunnelStatus::Bridge>("bridge"),
          optionalTunnelMember<std::int64_t>(reader, "inflightStreams"),
          optionalTunnelMember<DirectRelayWorkerTunnelStatus::Usage>(reader, "usage")};
}

}  // namespace kestrova
