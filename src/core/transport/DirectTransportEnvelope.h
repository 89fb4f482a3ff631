#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova {

// Envelope versions. Version 1 (no envelopeVersion field) is sealed only; version 2 also carries
// the computer's identity key's signature over the answer. A phone asks for version 2 with a header.
struct DirectTransportEnvelope {
  static constexpr std::string_view versionHeader = "X-Kestrova-Envelope";
  static constexpr std::int64_t version2 = 2;
  static constexpr std::string_view version2HeaderValue = "2";
  static constexpr std::string_view unsignedResponsesWarning =
      "unsigned responses: this pairing has no computer identity key, so Direct responses are not signed by the "
      "computer. Re-pair to pin the computer identity key before using a Relay.";
};

static_assert(DirectTransportEnvelope::unsignedResponsesWarning.size() == 177);

}  // namespace kestrova
