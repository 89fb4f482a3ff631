#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// A front-to-back cursor over an invitation's binary form. A read of k bytes succeeds only when k
// bytes remain; a failed read gives nothing and leaves the offset where it was. The reader views
// the bytes it was made from, which must outlive it.
class DirectPairingBinaryReader {
 public:
  explicit DirectPairingBinaryReader(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> readUInt8();
  // Big-endian.
  std::optional<std::uint32_t> readUInt32();
  std::optional<ByteView> readBytes(std::size_t count);

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  ByteView bytes_;
  std::size_t offset_ = 0;
};

}  // namespace kestrova
