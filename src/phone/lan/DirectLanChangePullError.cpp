/*
 * Maps the stored case to a string literal, so the returned pointer stays valid for good and
 * building it cannot throw.
 */
#include "phone/lan/DirectLanChangePullError.h"

namespace kestrova {

const char* DirectLanChangePullError::what() const noexcept {
  switch (case_) {
    case Case::snapshotBusy:
      return "Another Kestrova sync is still updating the Files snapshot";
  }
  return "Kestrova change pull error";
}

}  // namespace kestrova
