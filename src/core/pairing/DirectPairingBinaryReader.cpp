/*
 * Takes pieces off the front of a byte view, with the bounds check and the offset step kept in
 * readBytes, which both integer reads go through.
 */
#include "core/pairing/DirectPairingBinaryReader.h"

namespace kestrova {

std::optional<ByteView> DirectPairingBinaryReader::readBytes(std::size_t count) {
  if (count > remaining()) return std::nullopt;
  const ByteView read = bytes_.subspan(offset_, count);
  offset_ += count;
  return read;
}

std::optional<std::uint8_t> DirectPairingBinaryReader::readUInt8() {
  const auto read = readBytes(1);
  if (!read) return std::nullopt;
  return (*read)[0];
}

std::optional<std::uint32_t> DirectPairingBinaryReader::readUInt32() {
  const auto read = readBytes(4);
  if (!read) return std::nullopt;
  // Bytes 00 00 01 02 give 258; widening first keeps a high top byte out of signed arithmetic.
  return (std::uint32_t{(*read)[0]} << 24) | (std::uint32_t{(*read)[1]} << 16) | (std::uint32_t{(*read)[2]} << 8) |
         std::uint32_t{(*read)[3]};
}

}  // namespace kestrova
