#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The ceilings the agent announces in its hello answer and enforces on every request. A
// default-constructed value holds the defaults; in JSON all seven keys are always written and all
// are required.
struct V3Limits {
  std::int64_t listMax = 1000;                       // limit of a list request
  std::int64_t changesMax = 2000;                    // limit of a changes request
  std::int64_t itemsMax = 200;                       // identifiers in one items request
  std::int64_t revalidateMax = 1000;                 // folders in one revalidate request
  std::int64_t searchMax = 200;                      // limit of a search request
  std::int64_t inlineCreateMaxBytes = 262144;        // inline contents of a create request
  std::int64_t responsePlaintextMaxBytes = 524288;   // plaintext of one answer body, before sealing

  // The page limit of a list, changes or search request: throws V3Error(limitExceeded) when it is
  // below 1 or above `ceiling`. The limit is never clamped.
  static void checkPageLimit(std::int64_t limit, std::int64_t ceiling);
  // The number of entries of an items or revalidate request: throws V3Error(limitExceeded) when it
  // is above `ceiling` (a count equal to the ceiling is accepted).
  static void checkBatchCount(std::size_t count, std::int64_t ceiling);

  friend bool operator==(const V3Limits&, const V3Limits&) = default;
};

JsonValue encodeJson(const V3Limits& limits, const JsonFormat& format);
V3Limits decodeJson(const JsonReader& reader, JsonTag<V3Limits>);

}  // namespace kestrova
