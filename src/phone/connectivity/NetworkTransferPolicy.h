#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/WireEnum.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The facts of one planned automatic transfer.
struct NetworkTransferContext {
  bool isReachable = false;
  bool isExpensive = false;
  bool isConstrained = false;
  std::optional<std::int64_t> expectedBytes;

  friend bool operator==(const NetworkTransferContext&, const NetworkTransferContext&) = default;
};

enum class NetworkTransferDecisionStatus {
  allowed,
  blockedOffline,
  blockedExpensiveNetwork,
  blockedConstrainedNetwork,
  blockedLargeAutomaticTransfer,
};

template <>
struct WireEnumTraits<NetworkTransferDecisionStatus> {
  static constexpr std::string_view name = "NetworkTransferDecisionStatus";
  static constexpr std::array<std::pair<NetworkTransferDecisionStatus, std::string_view>, 5> cases{{
      {NetworkTransferDecisionStatus::allowed, "allowed"},
      {NetworkTransferDecisionStatus::blockedOffline, "blockedOffline"},
      {NetworkTransferDecisionStatus::blockedExpensiveNetwork, "blockedExpensiveNetwork"},
      {NetworkTransferDecisionStatus::blockedConstrainedNetwork, "blockedConstrainedNetwork"},
      {NetworkTransferDecisionStatus::blockedLargeAutomaticTransfer, "blockedLargeAutomaticTransfer"},
  }};
};

// The verdict on a transfer, with the sentence the user sees and, when blocked, what to do.
struct NetworkTransferDecision {
  NetworkTransferDecisionStatus status = NetworkTransferDecisionStatus::allowed;
  std::string message;
  std::optional<std::string> recoveryHint;

  bool allowsTransfer() const { return status == NetworkTransferDecisionStatus::allowed; }
  friend bool operator==(const NetworkTransferDecision&, const NetworkTransferDecision&) = default;
};

// The user's allowances for automatic transfers, carried unchanged in an endpoint configuration.
struct NetworkTransferPolicy {
  bool allowsExpensiveNetworkAccess = false;
  bool allowsConstrainedNetworkAccess = false;
  std::optional<std::int64_t> automaticLargeTransferLimitBytes;  // nothing: no limit

  friend bool operator==(const NetworkTransferPolicy&, const NetworkTransferPolicy&) = default;

  // Allows expensive and constrained paths, no size limit: the policy of transfers a user asked for.
  static NetworkTransferPolicy onDemand() { return {true, true, std::nullopt}; }

  // The first rule that matches decides: offline; constrained and not allowed; expensive and not
  // allowed; a known size above a set limit (equal passes); otherwise allowed. Pure.
  NetworkTransferDecision evaluate(const NetworkTransferContext& context) const;
};

// Keys equal the field names; an absent optional is left out and may be missing or null on
// reading; the flags are required, never defaulted.
JsonValue encodeJson(const NetworkTransferPolicy& policy, const JsonFormat& format);
NetworkTransferPolicy decodeJson(const JsonReader& reader, JsonTag<NetworkTransferPolicy>);
JsonValue encodeJson(const NetworkTransferContext& context, const JsonFormat& format);
NetworkTransferContext decodeJson(const JsonReader& reader, JsonTag<NetworkTransferContext>);
JsonValue encodeJson(const NetworkTransferDecision& decision, const JsonFormat& format);
NetworkTransferDecision decodeJson(const JsonReader& reader, JsonTag<NetworkTransferDecision>);

}  // namespace kestrova
