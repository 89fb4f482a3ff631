#pragma once

#include <string_view>

namespace kestrova {

// Header names and media types of the sealed transport, shared by the phone side and the agent.
// The identity headers repeat in clear what a sealed body binds, so the receiver can choose its
// settings and build the expected values before it reads the envelope.
struct DirectTransportHTTP {
  static constexpr std::string_view envelopeContentType = "application/vnd.kestrova.direct-envelope+json";
  static constexpr std::string_view binaryEnvelopeContentType = "application/vnd.kestrova.envelope+binary";
  static constexpr std::string_view transportHeader = "X-Kestrova-Transport";
  static constexpr std::string_view transportHeaderValue = "direct-v1";
  static constexpr std::string_view sessionIDHeader = "X-Kestrova-Session-ID";
  static constexpr std::string_view senderDeviceIDHeader = "X-Kestrova-Sender-Device-ID";
  static constexpr std::string_view recipientDeviceIDHeader = "X-Kestrova-Recipient-Device-ID";
  static constexpr std::string_view sequenceHeader = "X-Kestrova-Sequence";
};

}  // namespace kestrova
