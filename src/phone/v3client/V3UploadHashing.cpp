/*
 * Hashes an upload source slice by slice, overlapping each read with the hashing of the slice
 * before it.
 */
#include "phone/v3client/V3UploadHashing.h"

#include <algorithm>

#include "phone/v3client/V3EngineError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {

std::string V3UploadHashing::sha256Hex(const V3UploadSource& source) {
  const std::int64_t size = source.size();
  const auto sliceAt = [&source, size](std::int64_t offset) {
    Bytes slice = source.read(offset, std::min(size - offset, sliceBytes));
    // An empty slice would never advance the offset, so it ends the loop by throwing.
    if (slice.empty()) throw V3EngineError(V3EngineError::Case::uploadSourceChanged);
    return slice;
  };
  Sha256 hash;
  if (size > 0) {
    // The next slice is read on a parked thread while this one is hashed: two slices of memory.
    std::int64_t offset = 0;
    Bytes slice = sliceAt(0);
    for (;;) {
      // Advances by the bytes received, so a short read leaves no gap. With 2,500,000 bytes, the
      // slices start at 0, 1,048,576 and 2,097,152, the last holding 402,848.
      const std::int64_t next = offset + static_cast<std::int64_t>(slice.size());
      ParkedResult<Bytes> ahead;
      if (next < size) ahead = ParkedThreads::shared().async([&sliceAt, next] { return sliceAt(next); });
      hash.update(slice);
      // No read was started, so this slice was the last.
      if (!ahead.valid()) break;
      slice = ahead.get();
      offset = next;
    }
  }
  const auto digest = hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace kestrova
