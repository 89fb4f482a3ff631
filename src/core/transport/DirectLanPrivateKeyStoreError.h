#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// A failed key store operation of DirectLanPrivateKeyStore, carrying the store's status code.
// what() is the message the system shows. Equal when case and status are equal.
class DirectLanPrivateKeyStoreError : public std::exception {
 public:
  enum class Case { readFailed, writeFailed, deleteFailed };

  static DirectLanPrivateKeyStoreError readFailed(std::int32_t status);
  static DirectLanPrivateKeyStoreError writeFailed(std::int32_t status);
  static DirectLanPrivateKeyStoreError deleteFailed(std::int32_t status);

  Case errorCase() const { return case_; }
  std::int32_t status() const { return status_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanPrivateKeyStoreError& left, const DirectLanPrivateKeyStoreError& right) {
    return left.case_ == right.case_ && left.status_ == right.status_;
  }

 private:
  DirectLanPrivateKeyStoreError(Case errorCase, std::int32_t status, std::string message)
      : case_(errorCase), status_(status), message_(std::move(message)) {}

  Case case_;
  std::int32_t status_;
  std::string message_;
};

}  // namespace kestrova
