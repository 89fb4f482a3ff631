/*
 * Chooses the error code that answers a wire format failure; decodeRequest() calls it for failures
 * raised while a body is decoded.
 */
#include "core/v3/V3Protocol.h"

namespace kestrova {

V3ErrorCode V3Protocol::codeFor(const V3WireFormatError& failure) {
  switch (failure.errorCase()) {
    case V3WireFormatError::Case::malformedAnchor: return V3ErrorCode::anchorMalformed;
    case V3WireFormatError::Case::malformedCursor: return V3ErrorCode::cursorInvalid;
    case V3WireFormatError::Case::malformedFolderVersion:
    case V3WireFormatError::Case::responseShape: return V3ErrorCode::protocolUnsupported;
  }
  // A value outside the listed cases gets the general code too.
  return V3ErrorCode::protocolUnsupported;
}

}  // namespace kestrova
