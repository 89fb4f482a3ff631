/*
 * Copies out the part of the held bytes that a read covers.
 */
#include "phone/v3client/V3DataUploadSource.h"

#include <algorithm>

namespace kestrova {

Bytes V3DataUploadSource::read(std::int64_t offset, std::int64_t count) const {
  const std::int64_t length = size();
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, length);
  // Of 10 bytes, read(8, 5) gives the last two and read(12, 1) none.
  const std::int64_t end = start + std::clamp<std::int64_t>(count, 0, length - start);
  return Bytes(data_.begin() + start, data_.begin() + end);
}

}  // namespace kestrova
