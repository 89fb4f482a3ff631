#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Where an opened cursor resumes: strictly after the row (sortKey, rowID) in keyset order. A sort
// key longer than the cursor can carry is kept as its first bytes (sortKeyIsPrefix) together with
// a digest of the whole key, so the exact key can be recovered from the row while the row is
// unchanged.
struct V3CursorPosition {
  Bytes sortKey;                       // the whole key, or its first bytes when sortKeyIsPrefix
  std::int64_t rowID = 0;              // the index's row identifier of the last row handed out
  bool sortKeyIsPrefix = false;
  std::optional<Bytes> fullKeyDigest;  // 16 bytes when sortKeyIsPrefix: see V3CursorCodec::digest

  // The exact key to resume after. Uncut: sortKey, without calling the resolver. Cut: the row's
  // current key from `resolveFullKey(rowID)` when it begins with sortKey and matches the digest;
  // otherwise nothing (the row was renamed or replaced since, and the caller can only resume at
  // the prefix). Whatever the resolver throws passes through.
  std::optional<Bytes> exactKey(const std::function<std::optional<Bytes>(std::int64_t rowID)>& resolveFullKey) const;

  // Whether `candidate` is the whole key this cut position stands for; always false when uncut.
  bool isFullKey(ByteView candidate) const;

  friend bool operator==(const V3CursorPosition&, const V3CursorPosition&) = default;
};

}  // namespace kestrova
