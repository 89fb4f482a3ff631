#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrova {

// A key store operation that failed. The status is negative: for the file store the errno of the
// failing call, negated (-13 for EACCES); the fake reports whatever status it was told to.
class KeyStoreError : public std::runtime_error {
 public:
  KeyStoreError(std::int32_t status, const std::string& description)
      : std::runtime_error(description), status_(status) {}
  std::int32_t status() const { return status_; }

 private:
  std::int32_t status_;
};

}  // namespace kestrova
