#pragma once

#include <memory>

#include "platform/crypto/TLSIdentity.h"

struct ssl_ctx_st;  // the TLS library's context; only .cpp files look inside

namespace kestrova {

// The server side of TLS for one identity: presents the identity's certificate (and its chain) and
// proves its key. TLS 1.2 is the lowest version offered; no client certificate is asked for and no
// application protocol is negotiated. Immutable once made; shared by every connection of a listener
// and usable from any thread.
class TLSServerContext {
 public:
  // Throws CryptoError(libraryFailure) when the library will not take the identity.
  explicit TLSServerContext(const TLSIdentity& identity);

  ssl_ctx_st* native() const { return context_.get(); }

 private:
  std::shared_ptr<ssl_ctx_st> context_;
};

}  // namespace kestrova
