/*
 * Checks request sizes against their ceilings and converts the ceilings to and from JSON. The
 * checks return silently or throw, and they take the ceiling as an argument, so they hold no link
 * to a particular field.
 */
#include "core/v3/V3Limits.h"

#include "core/v3/V3Error.h"

namespace kestrova {

void V3Limits::checkPageLimit(std::int64_t limit, std::int64_t ceiling) {
  // Both ends are inclusive: with a ceiling of 1000, limits 1 and 1000 pass while 0 and 1001
  // throw.
  if (limit < 1 || limit > ceiling) throw V3Error(V3ErrorCode::limitExceeded);
}

void V3Limits::checkBatchCount(std::size_t count, std::int64_t ceiling) {
  // The sign is tested before the cast, because -1 would become the largest unsigned value and let
  // every count through. A count of 0 passes.
  if (ceiling < 0 || count > static_cast<std::uint64_t>(ceiling)) throw V3Error(V3ErrorCode::limitExceeded);
}

JsonValue encodeJson(const V3Limits& limits, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("listMax", limits.listMax)
      .add("changesMax", limits.changesMax)
      .add("itemsMax", limits.itemsMax)
      .add("revalidateMax", limits.revalidateMax)
      .add("searchMax", limits.searchMax)
      .add("inlineCreateMaxBytes", limits.inlineCreateMaxBytes)
      .add("responsePlaintextMaxBytes", limits.responsePlaintextMaxBytes)
      .build();
}

V3Limits decodeJson(const JsonReader& reader, JsonTag<V3Limits>) {
  V3Limits limits;
  limits.listMax = reader.decode<std::int64_t>("listMax");
  limits.changesMax = reader.decode<std::int64_t>("changesMax");
  limits.itemsMax = reader.decode<std::int64_t>("itemsMax");
  limits.revalidateMax = reader.decode<std::int64_t>("revalidateMax");
  limits.searchMax = reader.decode<std::int64_t>("searchMax");
  limits.inlineCreateMaxBytes = reader.decode<std::int64_t>("inlineCreateMaxBytes");
  limits.responsePlaintextMaxBytes = reader.decode<std::int64_t>("responsePlaintextMaxBytes");
  return limits;
}

}  // namespace kestrova
