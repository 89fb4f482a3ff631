/*
 * Draws the bytes from SecureRandom and encodes them as hex, two digits for each byte.
 */
#include "core/v3/V3RandomHex.h"

#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"

namespace kestrova {

std::string v3RandomHex(std::size_t bytes) { return Hex::encode(SecureRandom::bytes(bytes)); }

}  // namespace kestrova
