#pragma once

#include <vector>

#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The phone's keys for the sealed transport. The phone stores one P-256 private key and signs
// requests with it; for key agreement it derives a second key from it (HKDF-SHA256 under two fixed
// labels), so signing and agreement keys stay apart without storing another secret. The derivation
// is deterministic and must never change while a pairing lasts: the Mac seals answers to the derived
// key's public half registered at pairing.
//
// Parsing a key costs more than a signature, and a transfer uses one pairing's key for every request
// and answer, so the keys of the last stored bytes seen are kept, parsed, for the next call.
//
// Every operation throws DirectPairedRequestAuthError(invalidPrivateKey) when the stored bytes are
// not a P-256 private key (32 bytes, scalar in range) or the derived bytes are not one.
struct DirectTransportClientKeys {
  static P256PrivateKey agreementPrivateKey(ByteView clientPrivateKeyRawRepresentation);
  static Bytes agreementPublicKeyRawRepresentation(ByteView clientPrivateKeyRawRepresentation);
  // The keys to open an answer with, in order: the derived key, then the stored key itself.
  static std::vector<P256PrivateKey> responseKeyCandidates(ByteView clientPrivateKeyRawRepresentation);
  // The stored key itself, for signing requests.
  static P256PrivateKey signingPrivateKey(ByteView clientPrivateKeyRawRepresentation);
};

}  // namespace kestrova
