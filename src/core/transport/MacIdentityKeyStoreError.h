#pragma once

#include <exception>
#include <string>

namespace kestrova {

// A key file of MacIdentityKeyStore that cannot be used or written. what() is the message the
// system shows: "Invalid value for <what>: <path>".
class MacIdentityKeyStoreError : public std::exception {
 public:
  enum class Case { invalidValue };

  static MacIdentityKeyStoreError invalidValue(const std::string& what, const std::string& value);

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  MacIdentityKeyStoreError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
