#include "platform/crypto/TLSServerContext.h"

#include <openssl/ssl.h>

#include "platform/crypto/CryptoError.h"

namespace kestrova {

TLSServerContext::TLSServerContext(const TLSIdentity& identity) {
  context_ = std::shared_ptr<ssl_ctx_st>(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context_) throw CryptoError::libraryFailure("TLS context creation");
  SSL_CTX* context = context_.get();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    throw CryptoError::libraryFailure("TLS version setting");
  }
  if (SSL_CTX_use_certificate(context, identity.certificate()) != 1) {
    throw CryptoError::libraryFailure("TLS certificate setting");
  }
  for (const auto& certificate : identity.chain()) {
    if (SSL_CTX_add1_chain_cert(context, certificate.get()) != 1) {
      throw CryptoError::libraryFailure("TLS chain setting");
    }
  }
  if (SSL_CTX_use_PrivateKey(context, identity.privateKey()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    throw CryptoError::libraryFailure("TLS private key setting");
  }
  // Writes may stop part way on a full socket and continue from a new buffer position; renegotiation
  // is refused so a peer cannot make the server redo handshakes inside a served connection.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace kestrova
