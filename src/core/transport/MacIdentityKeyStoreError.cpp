/*
 * Builds the store's error, joining the subject and the offending path into its message.
 */
#include "core/transport/MacIdentityKeyStoreError.h"

namespace kestrova {

MacIdentityKeyStoreError MacIdentityKeyStoreError::invalidValue(const std::string& what, const std::string& value) {
  return MacIdentityKeyStoreError(Case::invalidValue, "Invalid value for " + what + ": " + value);
}

}  // namespace kestrova
