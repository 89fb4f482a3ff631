/*
 * Checks, advances and converts the version counter. advanced returns a new value and leaves its
 * own object as it was. A negative number is refused both by the constructor and while decoding.
 */
#include "core/records/SyncGeneration.h"

#include <limits>

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

SyncGeneration::SyncGeneration(std::int64_t generation) : value(generation) {
  KESTROVA_PRECONDITION(generation >= 0, "a generation cannot be negative");
}

SyncGeneration SyncGeneration::advanced() const {
  // Tested before the addition, because signed overflow is undefined; the largest int64 cannot
  // advance.
  KESTROVA_PRECONDITION(value >= 0 && value < std::numeric_limits<std::int64_t>::max(),
                        "a generation cannot advance past the largest value");
  return SyncGeneration(value + 1);
}

JsonValue encodeJson(const SyncGeneration& generation, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("value", generation.value).build();
}

SyncGeneration decodeJson(const JsonReader& reader, JsonTag<SyncGeneration>) {
  const JsonReader value = reader["value"];
  const std::int64_t number = value.get<std::int64_t>();
  if (number < 0) value.corrupted("SyncGeneration cannot be negative");
  return SyncGeneration(number);
}

}  // namespace kestrova
