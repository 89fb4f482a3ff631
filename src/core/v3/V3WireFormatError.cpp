/*
 * Gives each wire format failure a fixed text equal to its case name.
 */
#include "core/v3/V3WireFormatError.h"

namespace kestrova {

const char* V3WireFormatError::what() const noexcept {
  switch (case_) {
    case Case::malformedAnchor: return "malformedAnchor";
    case Case::malformedFolderVersion: return "malformedFolderVersion";
    case Case::malformedCursor: return "malformedCursor";
    case Case::responseShape: return "responseShape";
  }
  // Reached only when case_ holds none of the four enumerators.
  return "V3WireFormatError";
}

}  // namespace kestrova
