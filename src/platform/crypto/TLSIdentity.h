#pragma once

#include <memory>
#include <vector>

#include "platform/encoding/Bytes.h"

struct x509_st;      // the crypto library's certificate object
struct evp_pkey_st;  // and its key object; only .cpp files look inside

namespace kestrova {

// A certificate with its private key (and any chain certificates that came with it), ready for a
// TLS server to present. The key is known to match the certificate. Immutable; copies share the
// library objects and may be used from any thread.
class TLSIdentity {
 public:
  TLSIdentity(std::shared_ptr<x509_st> certificate, std::shared_ptr<evp_pkey_st> privateKey,
              std::vector<std::shared_ptr<x509_st>> chain);

  x509_st* certificate() const { return certificate_.get(); }
  evp_pkey_st* privateKey() const { return privateKey_.get(); }
  const std::vector<std::shared_ptr<x509_st>>& chain() const { return chain_; }

  // The leaf certificate in DER form, the bytes a certificate pin hashes.
  Bytes certificateDER() const;

 private:
  std::shared_ptr<x509_st> certificate_;
  std::shared_ptr<evp_pkey_st> privateKey_;
  std::vector<std::shared_ptr<x509_st>> chain_;
};

}  // namespace kestrova
