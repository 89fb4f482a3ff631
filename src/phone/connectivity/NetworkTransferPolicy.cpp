/*
 * Decides whether an automatic transfer may run and converts the policy, context and decision to
 * and from JSON. evaluate() is a chain of early returns, so the order of its checks picks the
 * reason the user reads. The encoders leave out absent optionals and the decoders read them back
 * through optionalMember(), so an absent value survives the round trip.
 */
#include "phone/connectivity/NetworkTransferPolicy.h"

namespace kestrova {
namespace {

// A missing key and an explicit null both give nothing; a present value goes to get<T>() whatever
// its type, so a wrong one is not quietly turned into nothing here.
template <class T>
std::optional<T> optionalMember(const JsonReader& reader, std::string_view key) {
  const auto member = reader.member(key);
  if (!member || member->isNull()) return std::nullopt;
  return member->get<T>();
}

}  // namespace

NetworkTransferDecision NetworkTransferPolicy::evaluate(const NetworkTransferContext& context) const {
  using Status = NetworkTransferDecisionStatus;
  if (!context.isReachable) {
    return {Status::blockedOffline, "Automatic transfer is paused because the network is offline.",
            "Connect to Wi-Fi or an available direct route, then retry."};
  }
  // Comes before the expense check: a path that is both constrained and expensive, with neither
  // allowed, reports Low Data Mode. Once constrained access is allowed, the same path is blocked
  // as expensive instead.
  if (context.isConstrained && !allowsConstrainedNetworkAccess) {
    return {Status::blockedConstrainedNetwork, "Automatic transfer is paused because Low Data Mode is active.",
            "Use Wi-Fi without Low Data Mode or explicitly allow constrained-network sync."};
  }
  if (context.isExpensive && !allowsExpensiveNetworkAccess) {
    return {Status::blockedExpensiveNetwork, "Automatic transfer is paused on cellular, hotspot, or metered data.",
            "Use Wi-Fi or explicitly allow cellular/metered sync."};
  }
  // Needs both numbers, so an unknown size passes even with a limit set. With a limit of 1000
  // bytes, 1000 passes and 1001 is blocked.
  if (automaticLargeTransferLimitBytes && context.expectedBytes && *context.expectedBytes > *automaticLargeTransferLimitBytes) {
    return {Status::blockedLargeAutomaticTransfer,
            "Automatic transfer is paused because the file is larger than the automatic-transfer limit.",
            "Start the download manually or raise the large-file limit."};
  }
  return {Status::allowed, "Automatic transfer is allowed on the current network policy.", std::nullopt};
}

JsonValue encodeJson(const NetworkTransferPolicy& policy, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("allowsExpensiveNetworkAccess", policy.allowsExpensiveNetworkAccess)
      .add("allowsConstrainedNetworkAccess", policy.allowsConstrainedNetworkAccess)
      .addIfPresent("automaticLargeTransferLimitBytes", policy.automaticLargeTransferLimitBytes)
      .build();
}

NetworkTransferPolicy decodeJson(const JsonReader& reader, JsonTag<NetworkTransferPolicy>) {
  // Filled by position: the two flags are both bool, so swapping them would still compile and
  // exchange the allowances.
  return {reader.decode<bool>("allowsExpensiveNetworkAccess"), reader.decode<bool>("allowsConstrainedNetworkAccess"),
          optionalMember<std::int64_t>(reader, "automaticLargeTransferLimitBytes")};
}

JsonValue encodeJson(const NetworkTransferContext& context, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("isReachable", context.isReachable)
      .add("isExpensive", context.isExpensive)
      .add("isConstrained", context.isConstrained)
      .addIfPresent("expectedBytes", context.expectedBytes)
      .build();
}

NetworkTransferContext decodeJson(const JsonReader& reader, JsonTag<NetworkTransferContext>) {
  return {reader.decode<bool>("isReachable"), reader.decode<bool>("isExpensive"), reader.decode<bool>("isConstrained"),
          optionalMember<std::int64_t>(reader, "expectedBytes")};
}

JsonValue encodeJson(const NetworkTransferDecision& decision, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", decision.status)
      .add("message", decision.message)
      .addIfPresent("recoveryHint", decision.recoveryHint)
      .build();
}

NetworkTransferDecision decodeJson(const JsonReader& reader, JsonTag<NetworkTransferDecision>) {
  return {reader.decode<NetworkTransferDecisionStatus>("status"), reader.decode<std::string>("message"),
          optionalMember<std::string>(reader, "recoveryHint")};
}

}  // namespace kestrova
