#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/relay/DirectRelayHeaderFields.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The payload of a requestHead frame: one relayed HTTP request as the phone sent it.
struct DirectRelayRequestHead {
  std::int64_t v = 0;             // head version; never interpreted here
  std::string method;
  std::string originPath;         // percent-encoded, beginning with "/"
  std::string query;              // percent-encoded, without "?"; empty when there is none
  DirectRelayHeaderFields headers;
  std::optional<std::int64_t> contentLength;  // informational only
  std::optional<std::int64_t> window;         // response credit at the start; absent: 4 MiB

  friend bool operator==(const DirectRelayRequestHead&, const DirectRelayRequestHead&) = default;

  // JSON with absent optionals left out.
  Bytes encoded() const;
  // Throws JsonError when the bytes are not JSON, a required key is missing or a value has the
  // wrong type; unknown keys are ignored.
  static DirectRelayRequestHead decode(ByteView payload);
};

}  // namespace kestrova
