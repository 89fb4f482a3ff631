/*
 * Builds the two file-event errors, composing each message up front from the system's text for the
 * errno, so that what() only returns a stored string.
 */
#include "platform/events/FileEventError.h"

#include <cstring>

namespace kestrova {

FileEventError FileEventError::unavailable(int errorNumber) {
  return FileEventError(Case::unavailable, errorNumber,
                        std::string("file events unavailable: ") + std::strerror(errorNumber));
}

FileEventError FileEventError::watchFailed(const std::string& path, int errorNumber) {
  return FileEventError(Case::watchFailed, errorNumber, "cannot watch " + path + ": " + std::strerror(errorNumber));
}

}  // namespace kestrova
