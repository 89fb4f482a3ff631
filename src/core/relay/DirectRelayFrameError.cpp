/*
 * Gives each frame error case its fixed protocol text. The strings are literals with static
 * storage, so a pointer from code() or what() outlives the error object.
 */
#include "core/relay/DirectRelayFrameError.h"

namespace kestrova {

const char* DirectRelayFrameError::code() const noexcept {
  switch (case_) {
    case Case::unknownType: return "unknown_type";
    case Case::truncated: return "truncated";
    case Case::badMagic: return "bad_magic";
    case Case::lengthMismatch: return "length_mismatch";
    case Case::payloadTooLarge: return "payload_too_large";
    case Case::invalidStream: return "invalid_stream";
    case Case::invalidHead: return "invalid_head";
    case Case::invalidError: return "invalid_err";
    case Case::emptyBody: return "empty_body";
    case Case::invalidEnd: return "invalid_end";
    case Case::invalidPing: return "invalid_ping";
    case Case::invalidWindow: return "invalid_window";
  }
  // Reached only if case_ holds a value outside the enumerators; every named case returns above.
  return "unknown";
}

}  // namespace kestrova
