/*
 * Recovers the exact resume key of an opened cursor, asking the resolver only when the key was cut
 * and accepting its answer only if prefix and digest both match.
 */
#include "core/v3/V3CursorPosition.h"

#include <algorithm>

#include "core/v3/V3CursorCodec.h"

namespace kestrova {

std::optional<Bytes> V3CursorPosition::exactKey(
    const std::function<std::optional<Bytes>(std::int64_t rowID)>& resolveFullKey) const {
  if (!sortKeyIsPrefix) return sortKey;
  auto resolved = resolveFullKey(rowID);
  if (!resolved || !isFullKey(*resolved)) return std::nullopt;
  return resolved;
}

bool V3CursorPosition::isFullKey(ByteView candidate) const {
  if (!sortKeyIsPrefix || !fullKeyDigest) return false;
  // The size test must come first, since std::equal reads sortKey.size() bytes from candidate.
  if (candidate.size() < sortKey.size() || !std::equal(sortKey.begin(), sortKey.end(), candidate.begin())) return false;
  return V3CursorCodec::digest(candidate) == *fullKeyDigest;
}

}  // namespace kestrova
