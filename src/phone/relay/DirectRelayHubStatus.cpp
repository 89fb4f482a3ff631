/*
 * Turns the relay service's status into display text and converts it to and from JSON. A hub
 * status is decoded, then either summarised in one sentence or reduced to a usage snapshot, whose
 * own methods give the texts, fraction and warning. Both routes look up the preferred tunnel
 * through tunnel() and fall back to the service's total when it is not listed. Byte counts are
 * worded by byteText throughout, so the same figure reads alike everywhere.
 */
#include "phone/relay/DirectRelayHubStatus.h"

#include <algorithm>

#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

// A missing key and an explicit null both give nothing. Any other value goes through get<T>, so a
// wrong type is not taken for absence.
template <class T>
std::optional<T> optionalMember(const JsonReader& reader, std::string_view key) {
  const auto member = reader.member(key);
  if (!member || member->isNull()) return std::nullopt;
  return member->get<T>();
}

}  // namespace

// Integer division drops the remainder: 1536 gives "1 KB" and 1048575 gives "1023 KB". A negative
// count falls under the first test and is printed as plain bytes.
std::string DirectRelayHubStatus::byteText(std::int64_t bytes) {
  constexpr std::int64_t kilo = 1024;
  constexpr std::int64_t mega = kilo * 1024;
  constexpr std::int64_t giga = mega * 1024;
  if (bytes < kilo) return std::to_string(bytes) + " B";
  if (bytes < mega) return std::to_string(bytes / kilo) + " KB";
  if (bytes < giga) return std::to_string(bytes / mega) + " MB";
  return std::to_string(bytes / giga) + " GB";
}

// With 1536 bytes used, a limit of 10485760 and the state "ok", tunnel t1 reads "Relay tunnel t1
// used 1 KB of 10 MB (ok)".
std::string DirectRelayTunnelStatus::usageSummary() const {
  std::string summary = "Relay tunnel " + tunnelID + " used " + DirectRelayHubStatus::byteText(relayedBytes);
  if (relayByteLimit) summary += " of " + DirectRelayHubStatus::byteText(*relayByteLimit);
  return summary + " (" + quotaState + ")";
}

std::optional<DirectRelayTunnelStatus> DirectRelayHubStatus::tunnel(std::string_view matching) const {
  const std::string trimmed = WhitespaceText::trimmed(matching);
  // Without this check a blank request could match a listed tunnel whose identifier is empty. The
  // listed identifiers are compared untrimmed.
  if (trimmed.empty()) return std::nullopt;
  for (const auto& candidate : tunnels) {
    if (candidate.tunnelID == trimmed) return candidate;
  }
  return std::nullopt;
}

std::string DirectRelayHubStatus::usageSummary(const std::optional<std::string>& preferredTunnelID) const {
  const auto preferred = preferredTunnelID ? tunnel(*preferredTunnelID) : std::nullopt;
  const std::string head = preferred ? preferred->usageSummary() : "Relay used " + byteText(totalRelayedBytes);
  const std::string storage = storedBytes == 0 ? "stores 0 B" : "stores " + byteText(storedBytes);
  // The number is the service's reported tunnelCount, not the size of the tunnels list. Just 1
  // takes the singular, so 0 reads "0 tunnels".
  return head + "; " + storage + "; " + std::to_string(tunnelCount) + " tunnel" + (tunnelCount == 1 ? "" : "s");
}

DirectRelayUsageSnapshot DirectRelayHubStatus::usageSnapshot(const std::optional<std::string>& preferredTunnelID) const {
  if (const auto preferred = preferredTunnelID ? tunnel(*preferredTunnelID) : std::nullopt) {
    // The values follow the snapshot's field order. Several neighbours share a type, so reordering
    // the fields would compile and silently swap figures.
    return {preferred->tunnelID, preferred->targetDeviceID, preferred->relayedBytes, preferred->relayByteLimit,
            preferred->quotaState, storedBytes, tunnelCount};
  }
  // With no limit and a state that is not an exhausted word, this snapshot can give no quota
  // warning, though stored bytes can still cause one.
  return {std::nullopt, std::nullopt, totalRelayedBytes, std::nullopt, "unknown", storedBytes, tunnelCount};
}

std::string DirectRelayUsageSnapshot::usageText() const { return DirectRelayHubStatus::byteText(relayedBytes); }

std::string DirectRelayUsageSnapshot::quotaText() const {
  // A limit of 0 is still a limit and reads "0 B", while usageFraction gives nothing for it.
  return relayByteLimit ? DirectRelayHubStatus::byteText(*relayByteLimit) : "Unlimited";
}

std::string DirectRelayUsageSnapshot::storageText() const { return DirectRelayHubStatus::byteText(storedBytes); }

std::optional<double> DirectRelayUsageSnapshot::usageFraction() const {
  // Limits below 1 are turned away before the division, which would otherwise divide by zero or
  // flip the sign.
  if (!relayByteLimit || *relayByteLimit < 1) return std::nullopt;
  const double fraction = static_cast<double>(relayedBytes) / static_cast<double>(*relayByteLimit);
  // Zero or negative usage gives 0, and 1536 of 1024 is 1.5, cut to 1.
  if (!(fraction > 0)) return 0.0;
  return std::min(fraction, 1.0);
}

std::optional<std::string> DirectRelayUsageSnapshot::quotaWarningText() const {
  const std::string state = UnicodeText::lowercased(WhitespaceText::trimmed(quotaState));
  // The service's own verdict comes first and wins over the computed share. The whole trimmed,
  // lowercased word must match: " Exceeded " does, "quota exceeded" with a space does not.
  for (const char* exhausted : {"blocked", "exceeded", "exhausted", "quota_exceeded", "over_limit"}) {
    if (state == exhausted) return "Relay quota exhausted";
  }
  // Computed afresh rather than through usageFraction, with the same guard on the limit. 900 of
  // 1000 is 0.9 and warns, 899 does not.
  if (relayByteLimit && *relayByteLimit >= 1 &&
      static_cast<double>(relayedBytes) / static_cast<double>(*relayByteLimit) >= 0.9) {
    return "Relay quota almost full";
  }
  // Comes last, so stored bytes are mentioned when neither quota message applies.
  if (storedBytes > 0) return "Relay is storing buffered bytes";
  return std::nullopt;
}

JsonValue encodeJson(const DirectRelayTunnelStatus& tunnel, const JsonFormat& format) {
  // A tunnel without a quota has no "relayByteLimit" key, and decoding reads that absence back as
  // no limit.
  return JsonObjectBuilder(format)
      .add("tunnelID", tunnel.tunnelID)
      .add("targetDeviceID", tunnel.targetDeviceID)
      .add("relayedBytes", tunnel.relayedBytes)
      .addIfPresent("relayByteLimit", tunnel.relayByteLimit)
      .add("quotaState", tunnel.quotaState)
      .build();
}

DirectRelayTunnelStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayTunnelStatus>) {
  // Braced values are evaluated left to right, so keys are read in this order and must match the
  // struct's field order.
  return {reader.decode<std::string>("tunnelID"), reader.decode<std::string>("targetDeviceID"),
          reader.decode<std::int64_t>("relayedBytes"), optionalMember<std::int64_t>(reader, "relayByteLimit"),
          reader.decode<std::string>("quotaState")};
}

JsonValue encodeJson(const DirectRelayUsageSnapshot& snapshot, const JsonFormat& format) {
  // A snapshot of the whole service leaves out "tunnelID", "targetDeviceID" and "relayByteLimit",
  // and the other four keys remain.
  return JsonObjectBuilder(format)
      .addIfPresent("tunnelID", snapshot.tunnelID)
      .addIfPresent("targetDeviceID", snapshot.targetDeviceID)
      .add("relayedBytes", snapshot.relayedBytes)
      .addIfPresent("relayByteLimit", snapshot.relayByteLimit)
      .add("quotaState", snapshot.quotaState)
      .add("storedBytes", snapshot.storedBytes)
      .add("tunnelCount", snapshot.tunnelCount)
      .build();
}

DirectRelayUsageSnapshot decodeJson(const JsonReader& reader, JsonTag<DirectRelayUsageSnapshot>) {
  // These three keys may be missing because the encoder leaves them out when empty.
  return {optionalMember<std::string>(reader, "tunnelID"),
          optionalMember<std::string>(reader, "targetDeviceID"),
          reader.decode<std::int64_t>("relayedBytes"),
          optionalMember<std::int64_t>(reader, "relayByteLimit"),
          reader.decode<std::string>("quotaState"),
          reader.decode<std::int64_t>("storedBytes"),
          reader.decode<std::int64_t>("tunnelCount")};
}

JsonValue encodeJson(const DirectRelayHubStatus& hub, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", hub.status)
      .add("relayMode", hub.relayMode)
      .add("pendingRequests", hub.pendingRequests)
      .add("inflightRequests", hub.inflightRequests)
      .add("completedRequests", hub.completedRequests)
      .add("storedBytes", hub.storedBytes)
      .add("totalRelayedBytes", hub.totalRelayedBytes)
      .add("tunnelCount", hub.tunnelCount)
      .add("tunnels", hub.tunnels)
      .build();
}

DirectRelayHubStatus decodeJson(const JsonReader& reader, JsonTag<DirectRelayHubStatus>) {
  // No key is optional here: a status without "tunnels" is refused even when "tunnelCount" is 0.
  // The two are not compared with each other.
  return {reader.decode<std::string>("status"),
          reader.decode<std::string>("relayMode"),
          reader.decode<std::int64_t>("pendingRequests"),
          reader.decode<std::int64_t>("inflightRequests"),
          reader.decode<std::int64_t>("completedRequests"),
          reader.decode<std::int64_t>("storedBytes"),
          reader.decode<std::int64_t>("totalRelayedBytes"),
          reader.decode<std::int64_t>("tunnelCount"),
          reader.decode<std::vector<DirectRelayTunnelStatus>>("tunnels")};
}

}  // namespace kestrova
