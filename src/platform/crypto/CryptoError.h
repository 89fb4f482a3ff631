#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// Failures of the crypto layer. Key bytes that do not form a key are input errors callers map to
// their own cases; libraryFailure means the crypto library refused an operation on valid input.
class CryptoError : public std::runtime_error {
 public:
  enum class Case { invalidPublicKey, invalidPrivateKey, libraryFailure };

  static CryptoError invalidPublicKey() { return CryptoError(Case::invalidPublicKey, "Invalid P-256 public key"); }
  static CryptoError invalidPrivateKey() { return CryptoError(Case::invalidPrivateKey, "Invalid P-256 private key"); }
  // "<operation> failed in the crypto library"
  static CryptoError libraryFailure(const std::string& operation) {
    return CryptoError(Case::libraryFailure, operation + " failed in the crypto library");
  }

  Case errorCase() const { return case_; }

 private:
  CryptoError(Case errorCase, const std::string& message) : std::runtime_error(message), case_(errorCase) {}
  Case case_;
};

}  // namespace kestrova
