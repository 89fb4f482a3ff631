#pragma once

#include <optional>
#include <vector>

#include "platform/crypto/TLSIdentity.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// A store of certificates with private keys in which the server looks for its HTTPS identity by
// certificate fingerprint when the identity file cannot be imported. Linux has no system-wide store
// of this kind, so the runtime passes none; the seam keeps the fallback testable.
class LanTLSIdentityStore {
 public:
  struct Candidate {
    std::optional<Bytes> certificateDER;  // none when the certificate could not be read
    std::optional<TLSIdentity> identity;  // none when the private key could not be obtained
  };
  virtual ~LanTLSIdentityStore() = default;
  // Every stored identity in the store's order, or none when the store cannot be searched.
  virtual std::optional<std::vector<Candidate>> identities() const = 0;
};

}  // namespace kestrova
