#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Base64 in its two alphabets. Decoding is strict: no white space, no line breaks, no characters
// outside the alphabet, padding exactly where the form requires it and zero bits after the last
// symbol. Anything else gives nothing rather than a best guess.
class Base64 {
 public:
  // Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
  static std::string encode(ByteView bytes);
  static std::optional<Bytes> decode(std::string_view text);

  // The standard form appended to `out`, which grows once by exactly the encoded size: lets a
  // large payload be written straight into the document that carries it.
  static void appendEncoded(std::string& out, ByteView bytes);
  static void appendEncoded(Bytes& out, ByteView bytes);
  // The standard form written at `out`, which has room for encodedLength(bytes.size()) symbols and
  // does not overlap `bytes`: for a writer that places the text inside a buffer of its own.
  static void encodeInto(ByteView bytes, char* out);
  static constexpr std::size_t encodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }
  // The standard form decoded into `out`, replacing what it held (its capacity is kept, so a buffer
  // reused across messages is not allocated again). False, with `out` unspecified, when `text` is
  // not strict standard base64.
  static bool decodeInto(std::string_view text, Bytes& out);

  // URL alphabet (A-Z a-z 0-9 - _) without padding; decoding refuses "=".
  static std::string encodeURL(ByteView bytes);
  static std::optional<Bytes> decodeURL(std::string_view text);
};

}  // namespace kestrova
