/*
 * Turns the enumerations of a routing diagnostic into their case names and back, as plain text and
 * as JSON. One table of names per enumeration serves both directions: writing indexes it by the
 * enumerator's value, reading searches it and casts the position found back to the enumerator. The
 * plain-text readers answer nothing for an unknown name, while the JSON decoders report corrupted
 * data.
 */
#include "phone/connectivity/DirectRoutingStates.h"

#include <array>

namespace kestrova {
namespace {

// The position of a text is the numeric value of its enumerator, so each table must keep the
// declaration order of the header: relayConnected is the fifth case, value 4, and its text stands
// at index 4. Reordering a case in one place alone would still compile but swap names.
constexpr std::array<std::string_view, 6> kStatusTexts{"invalidEndpoint",         "unusableClientEndpoint", "lanDirect",
                                                       "internetDirectCandidate", "relayConnected",         "unresolvedHostname"};
constexpr std::array<std::string_view, 7> kPathTexts{"fixEndpoint", "sameWiFiLan",   "directIPv6", "publicIPv4PortForward",
                                                     "relay",       "relayRequired", "verifyDNS"};
constexpr std::array<std::string_view, 7> kCheckStateTexts{"passed",     "candidate",      "blocked", "requiresUserAction",
                                                           "notChecked", "notImplemented", "unknown"};
constexpr std::array<std::string_view, 6> kProbeStatusTexts{"reachable", "unauthorized", "revoked",
                                                            "relayQuotaExceeded", "httpError", "networkError"};
constexpr std::array<std::string_view, 2> kTransportTexts{"direct", "relay"};

// Exact, case-sensitive search. The cast is right only while the enumerators count up from 0
// without gaps: "lanDirect" is found at index 2 and becomes lanDirect, "landirect" gives nothing.
template <class Enum, std::size_t count>
std::optional<Enum> fromText(const std::array<std::string_view, count>& texts, std::string_view text) {
  for (std::size_t index = 0; index < count; ++index) {
    if (texts[index] == text) return static_cast<Enum>(index);
  }
  return std::nullopt;
}

template <class Enum, std::size_t count>
Enum decodeCase(const JsonReader& reader, const std::array<std::string_view, count>& texts) {
  const std::string text = reader.get<std::string>();
  if (const auto value = fromText<Enum>(texts, text)) return *value;
  // No return follows, so corrupted() has to leave by failing; it must not come back here.
  reader.corrupted("unknown value \"" + text + "\"");
}

JsonValue encodeText(std::string_view text) { return JsonValue::string(std::string(text)); }

}  // namespace

// at() throws std::out_of_range for a value beyond the table, such as a case added without its
// text. The views refer to string literals and so stay valid for the whole run.
std::string_view textOf(DirectRoutingStatus value) { return kStatusTexts.at(static_cast<std::size_t>(value)); }
std::string_view textOf(DirectRoutingRecommendedPath value) { return kPathTexts.at(static_cast<std::size_t>(value)); }
std::string_view textOf(DirectRoutingCheckState value) { return kCheckStateTexts.at(static_cast<std::size_t>(value)); }
std::string_view textOf(DirectRoutingProbeStatus value) { return kProbeStatusTexts.at(static_cast<std::size_t>(value)); }
std::string_view textOf(DirectRoutingProbeTransport value) { return kTransportTexts.at(static_cast<std::size_t>(value)); }

// The enumeration is named explicitly because a table holds only texts; pairing it with another
// enumeration's table would compile as well.
std::optional<DirectRoutingStatus> directRoutingStatusFromText(std::string_view text) {
  return fromText<DirectRoutingStatus>(kStatusTexts, text);
}
std::optional<DirectRoutingRecommendedPath> directRoutingRecommendedPathFromText(std::string_view text) {
  return fromText<DirectRoutingRecommendedPath>(kPathTexts, text);
}
std::optional<DirectRoutingCheckState> directRoutingCheckStateFromText(std::string_view text) {
  return fromText<DirectRoutingCheckState>(kCheckStateTexts, text);
}
std::optional<DirectRoutingProbeStatus> directRoutingProbeStatusFromText(std::string_view text) {
  return fromText<DirectRoutingProbeStatus>(kProbeStatusTexts, text);
}
std::optional<DirectRoutingProbeTransport> directRoutingProbeTransportFromText(std::string_view text) {
  return fromText<DirectRoutingProbeTransport>(kTransportTexts, text);
}

// The format is ignored, since a case name is written the same way in every format.
JsonValue encodeJson(DirectRoutingStatus value, const JsonFormat&) { return encodeText(textOf(value)); }
JsonValue encodeJson(DirectRoutingRecommendedPath value, const JsonFormat&) { return encodeText(textOf(value)); }
JsonValue encodeJson(DirectRoutingCheckState value, const JsonFormat&) { return encodeText(textOf(value)); }
JsonValue encodeJson(DirectRoutingProbeStatus value, const JsonFormat&) { return encodeText(textOf(value)); }
JsonValue encodeJson(DirectRoutingProbeTransport value, const JsonFormat&) { return encodeText(textOf(value)); }

// The tag argument carries no data; it selects the overload, which a return type alone cannot do.
DirectRoutingStatus decodeJson(const JsonReader& reader, JsonTag<DirectRoutingStatus>) {
  return decodeCase<DirectRoutingStatus>(reader, kStatusTexts);
}
DirectRoutingRecommendedPath decodeJson(const JsonReader& reader, JsonTag<DirectRoutingRecommendedPath>) {
  return decodeCase<DirectRoutingRecommendedPath>(reader, kPathTexts);
}
DirectRoutingCheckState decodeJson(const JsonReader& reader, JsonTag<DirectRoutingCheckState>) {
  return decodeCase<DirectRoutingCheckState>(reader, kCheckStateTexts);
}
DirectRoutingProbeStatus decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbeStatus>) {
  return decodeCase<DirectRoutingProbeStatus>(reader, kProbeStatusTexts);
}
DirectRoutingProbeTransport decodeJson(const JsonReader& reader, JsonTag<DirectRoutingProbeTransport>) {
  return decodeCase<DirectRoutingProbeTransport>(reader, kTransportTexts);
}

}  // namespace kestrova
