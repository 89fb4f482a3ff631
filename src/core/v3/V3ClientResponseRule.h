#pragma once

#include <optional>

namespace kestrova {

// The phone's acceptance of a V3 answer: HTTP 200, envelope version 2 named, and the Mac's
// signature over it verified. Anything less is treated as no answer, so that an unsigned or
// downgraded answer can never pass for the agent's. The agent itself never applies it.
struct V3ClientResponseRule {
  static constexpr int signedEnvelopeVersion = 2;

  static bool accepts(int httpStatus, std::optional<int> envelopeVersion, bool originSignatureVerified) {
    return httpStatus == 200 && envelopeVersion == signedEnvelopeVersion && originSignatureVerified;
  }
};

}  // namespace kestrova
