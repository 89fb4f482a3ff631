#pragma once

#include <cstdint>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Where the bytes of one engine upload come from. size() never changes once the source exists;
// read() gives up to `count` bytes at `offset`, fewer only at the end, and may throw. Reads may come
// from several threads at once.
class V3UploadSource {
 public:
  virtual ~V3UploadSource() = default;
  virtual std::int64_t size() const = 0;
  virtual Bytes read(std::int64_t offset, std::int64_t count) const = 0;
};

}  // namespace kestrova
