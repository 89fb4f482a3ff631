/*
 * Converts bytes to base64url text and back through the platform's Base64, trimming the text
 * before it is decoded.
 */
#include "core/pairing/DirectPairingBase64URL.h"

#include "platform/encoding/Base64.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

std::string DirectPairingBase64URL::encode(ByteView bytes) { return Base64::encodeURL(bytes); }

std::optional<Bytes> DirectPairingBase64URL::decode(std::string_view text) {
  const std::string trimmed = WhitespaceText::trimmed(text);
  // Blank text is refused here, not read as zero bytes.
  if (trimmed.empty()) return std::nullopt;
  return Base64::decodeURL(trimmed);
}

}  // namespace kestrova
