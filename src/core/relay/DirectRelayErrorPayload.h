#pragma once

#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The payload of an error frame: a snake_case code ("failed", "unreachable", ...) and an optional
// English description.
struct DirectRelayErrorPayload {
  std::string code;
  std::optional<std::string> message;

  friend bool operator==(const DirectRelayErrorPayload&, const DirectRelayErrorPayload&) = default;

  Bytes encoded() const;
  // Throws JsonError as DirectRelayRequestHead::decode does.
  static DirectRelayErrorPayload decode(ByteView payload);
};

}  // namespace kestrova
