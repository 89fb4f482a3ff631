/*
 * Draws one-time pairing codes, hashes them under a fixed label and compares byte strings through
 * the platform's constant-time routine.
 */
#include "core/pairing/DirectPairingCode.h"

#include "core/pairing/DirectPairingInvitation.h"
#include "core/transport/DirectPairingLabels.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"

namespace kestrova {

Bytes DirectPairingCode::generate() { return SecureRandom::bytes(DirectPairingInvitation::pairingCodeByteCount); }

DirectPairingCode::Hash DirectPairingCode::hash(ByteView code) {
  Sha256 digest;
  // The label must go in before the code: the order is part of the hash, and changing either makes
  // hashes already kept stop matching.
  digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(DirectPairingLabels::codeHash.data()),
                         DirectPairingLabels::codeHash.size()));
  digest.update(code);
  return digest.finish();
}

bool DirectPairingCode::constantTimeEquals(ByteView left, ByteView right) { return Hmac::constantTimeEqual(left, right); }

}  // namespace kestrova
