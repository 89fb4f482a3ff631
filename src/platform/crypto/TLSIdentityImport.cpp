#include "platform/crypto/TLSIdentityImport.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace kestrova {
namespace {

using Result = TLSIdentityImport::Result;

Result failure(std::int32_t status) {
  ERR_clear_error();
  return TLSIdentityImport::Failure{status};
}

}  // namespace

Result TLSIdentityImport::importOnce(ByteView data, const std::string& password) {
  if (data.size() > static_cast<std::size_t>(LONG_MAX)) return failure(statusDecode);
  const unsigned char* cursor = data.data();
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(
      d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())), PKCS12_free);
  if (!bundle) return failure(statusDecode);

  // Checked first so that a wrong password is told apart from damaged contents. A file made
  // without a password may have been protected with an empty one or with none at all.
  if (PKCS12_mac_present(bundle.get()) == 1) {
    const bool opens = PKCS12_verify_mac(bundle.get(), password.c_str(), static_cast<int>(password.size())) == 1 ||
                       (password.empty() && PKCS12_verify_mac(bundle.get(), nullptr, 0) == 1);
    if (!opens) return failure(statusAuthFailed);
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* extra = nullptr;
  if (PKCS12_parse(bundle.get(), password.c_str(), &key, &certificate, &extra) != 1) {
    // The integrity check passed, so what failed is decrypting the contents with this password.
    return failure(statusAuthFailed);
  }
  std::shared_ptr<evp_pkey_st> privateKey(key, EVP_PKEY_free);
  std::shared_ptr<x509_st> leaf(certificate, X509_free);
  std::vector<std::shared_ptr<x509_st>> chain;
  while (extra != nullptr && sk_X509_num(extra) > 0) chain.emplace_back(sk_X509_shift(extra), X509_free);
  sk_X509_free(extra);

  if (!privateKey || !leaf || X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
    return failure(statusItemNotFound);
  }
  return Imported{TLSIdentity(std::move(leaf), std::move(privateKey), std::move(chain))};
}

Result TLSIdentityImport::importPKCS12(ByteView data, const std::string& password, const Clock& clock) {
  Result result = importOnce(data, password);
  for (int attempt = 1; attempt < attempts && std::holds_alternative<Failure>(result); ++attempt) {
    clock.sleepFor(retryDelays[static_cast<std::size_t>(attempt - 1)]);
    result = importOnce(data, password);
  }
  return result;
}

}  // namespace kestrova
