/*
 * Builds the one error that carries an announced version, and gives each case a fixed name.
 */
#include "phone/v3client/V3ClientError.h"

namespace kestrova {

V3ClientError V3ClientError::protocolUnsupported(std::int64_t announcedVersion) {
  V3ClientError error(Case::protocolUnsupported);
  error.announcedVersion_ = announcedVersion;
  return error;
}

const char* V3ClientError::what() const noexcept {
  switch (case_) {
    case Case::protocolUnsupported: return "protocolUnsupported";
    case Case::pageMismatch: return "pageMismatch";
    case Case::invalidUpload: return "invalidUpload";
  }
  // Reached only if case_ holds a value outside the enumeration.
  return "V3ClientError";
}

}  // namespace kestrova
