#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace kestrova {

// Failures of root content keys and blob sealing. Equal when case and byte count are equal.
//   invalidKeyLength     "Invalid root content key length: <n> bytes, expected 32"
//   malformedSealedBox   "Malformed AES-GCM sealed box"
//   authenticationFailed "AES-GCM authentication failed": wrong key, altered bytes, other
//                        additional data, or a box shorter than nonce and tag
class CloudSyncCryptoError : public std::exception {
 public:
  enum class Case { invalidKeyLength, malformedSealedBox, authenticationFailed };

  static CloudSyncCryptoError invalidKeyLength(std::size_t byteCount);
  static CloudSyncCryptoError malformedSealedBox();
  static CloudSyncCryptoError authenticationFailed();

  Case errorCase() const { return case_; }
  std::size_t byteCount() const { return byteCount_; }  // of invalidKeyLength
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CloudSyncCryptoError& left, const CloudSyncCryptoError& right) {
    return left.case_ == right.case_ && left.byteCount_ == right.byteCount_;
  }

 private:
  CloudSyncCryptoError(Case errorCase, std::size_t byteCount, std::string description)
      : case_(errorCase), byteCount_(byteCount), description_(std::move(description)) {}

  Case case_;
  std::size_t byteCount_;
  std::string description_;
};

}  // namespace kestrova
