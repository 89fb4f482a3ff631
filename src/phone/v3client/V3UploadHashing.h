#pragma once

#include <cstdint>
#include <string>

#include "phone/v3client/V3UploadSource.h"

namespace kestrova {

// The content hash an upload commit carries, taken from the source in slices so that any size
// costs two slices of memory (the next is read while one is hashed).
struct V3UploadHashing {
  static constexpr std::int64_t sliceBytes = 1'048'576;

  // 64 lower-case hex digits of the SHA-256 of the source's size() bytes. Throws what a read throws,
  // and V3EngineError(uploadSourceChanged) when the source ends before its size.
  static std::string sha256Hex(const V3UploadSource& source);
};

}  // namespace kestrova
