#pragma once

#include <cstdint>

#include "core/v3/V3Anchor.h"

namespace kestrova {

// Asks for the change feed after `since`. limit is read without a range check; the index refuses
// one outside 1...changesMax afterwards. JSON: "limit" is always written; a missing or null
// "limit" reads as defaultLimit.
struct V3ChangesRequest {
  static constexpr std::int64_t defaultLimit = 1000;

  V3Anchor since;
  std::int64_t limit = defaultLimit;

  friend bool operator==(const V3ChangesRequest&, const V3ChangesRequest&) = default;
};

JsonValue encodeJson(const V3ChangesRequest& request, const JsonFormat& format);
V3ChangesRequest decodeJson(const JsonReader& reader, JsonTag<V3ChangesRequest>);

}  // namespace kestrova
