#pragma once

#include <cstdint>
#include <optional>

#include "core/relay/DirectRelayHeaderFields.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The payload of a responseHead frame: the origin's answer as far as it is relayed.
struct DirectRelayResponseHead {
  std::int64_t status = 0;
  DirectRelayHeaderFields headers;
  std::optional<std::int64_t> contentLength;

  friend bool operator==(const DirectRelayResponseHead&, const DirectRelayResponseHead&) = default;

  Bytes encoded() const;
  // Throws JsonError as DirectRelayRequestHead::decode does.
  static DirectRelayResponseHead decode(ByteView payload);
};

}  // namespace kestrova
