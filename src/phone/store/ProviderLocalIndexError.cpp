/*
 * Names each error case with a string literal, so the returned pointer outlives the exception and
 * nothing is allocated.
 */
#include "phone/store/ProviderLocalIndexError.h"

namespace kestrova {

const char* ProviderLocalIndexError::what() const noexcept {
  switch (case_) {
    case Case::fpAnchorExpired: return "fpAnchorExpired";
    case Case::staleListing: return "staleListing";
    case Case::pageMismatch: return "pageMismatch";
  }
  return "ProviderLocalIndexError";
}

}  // namespace kestrova
