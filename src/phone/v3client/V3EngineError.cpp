/*
 * Builds the refusal that names an item and maps each case to its log name.
 */
#include "phone/v3client/V3EngineError.h"

namespace kestrova {

V3EngineError V3EngineError::noSuchItem(ItemID itemID) {
  V3EngineError error(Case::noSuchItem);
  error.itemID_ = std::move(itemID);
  return error;
}

// Returns string literals, so nothing is allocated and the pointer stays valid after the error is
// gone.
const char* V3EngineError::what() const noexcept {
  switch (case_) {
    case Case::noSuchItem: return "noSuchItem";
    case Case::serverUnreachable: return "serverUnreachable";
    case Case::syncAnchorExpired: return "syncAnchorExpired";
    case Case::memoryPressure: return "memoryPressure";
    case Case::needsRepair: return "needsRepair";
    case Case::originTooOld: return "originTooOld";
    case Case::uploadSourceChanged: return "uploadSourceChanged";
  }
  return "V3EngineError";
}

}  // namespace kestrova
