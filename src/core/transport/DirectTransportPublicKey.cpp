/*
 * Picks the parser by length alone; any length but the raw one is left to the X9.63 parser.
 */
#include "core/transport/DirectTransportPublicKey.h"

namespace kestrova {

P256PublicKey DirectTransportPublicKey::read(ByteView bytes) {
  if (bytes.size() == P256PublicKey::rawSize) return P256PublicKey::fromRawRepresentation(bytes);
  return P256PublicKey::fromX963Representation(bytes);
}

}  // namespace kestrova
