#include "platform/crypto/Hkdf.h"

#include <algorithm>

#include "platform/crypto/Hmac.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

Bytes Hkdf::sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength) {
  KESTROVA_PRECONDITION(outputLength > 0 && outputLength <= maximumOutputLength, "HKDF output length out of range");
  // An empty HMAC key and 32 zero bytes give the same MAC (keys are zero-padded to the block size).
  const Hmac::Code pseudorandomKey = Hmac::sha256(salt, inputKeyMaterial);

  Bytes output;
  output.reserve(outputLength);
  Hmac::Code block{};
  for (std::uint8_t counter = 1; output.size() < outputLength; ++counter) {
    Hmac mac(pseudorandomKey);
    if (counter > 1) mac.update(block);
    mac.update(info);
    mac.update(ByteView(&counter, 1));
    block = mac.finish();
    const std::size_t take = std::min(block.size(), outputLength - output.size());
    output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return output;
}

}  // namespace kestrova
