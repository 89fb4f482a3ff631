#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova {

// The bulk of standard base64 (A-Z a-z 0-9 + /) in blocks of 24 bytes to 32 symbols, with the
// processor's 256-bit vector instructions where it has them; the caller finishes what is left
// (the tail, or everything on a processor without them) one group at a time. Neither reads nor
// writes outside the ranges given.
struct Base64Blocks {
  // Encodes whole blocks from the front of in[0, size) into out (room for size / 3 * 4 symbols);
  // returns the bytes consumed, a multiple of 24 (0 without the vector instructions).
  static std::size_t encode(const std::uint8_t* in, std::size_t size, char* out);

  // Decodes whole blocks of 32 symbols from the front of in[0, size), which holds no padding, into
  // out (room for size / 4 * 3 bytes); returns the symbols consumed, a multiple of 32, or nothing
  // readable (`valid` false) when a consumed block holds a character outside the alphabet.
  struct Decoded {
    std::size_t consumed = 0;
    bool valid = true;
  };
  static Decoded decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
};

}  // namespace kestrova
