#pragma once

#include <string_view>

namespace kestrova {

// Fixed ASCII labels that keep this system's derived keys, digests and signatures apart. The phone
// side and the agent must use the same bytes; changing one breaks every pairing already made.
struct DirectTransportLabels {
  // HKDF salt and info (followed by one 0x00 byte) of the phone's agreement-key derivation.
  static constexpr std::string_view agreementKeyDerivationSalt = "Kestrova.DirectTransport.AgreementSalt.1";
  static constexpr std::string_view agreementKeyDerivationInfo = "Kestrova.DirectTransport.AgreementInfo.1";
  // First line of a paired request's signed canonical text.
  static constexpr std::string_view pairedRequest = "Kestrova.Direct.Request.v1";
  // First line of the request binding that a signed answer covers.
  static constexpr std::string_view requestBinding = "Kestrova.DirectTransport.Binding.1";
  // First line of the text the Mac identity key signs for an answer.
  static constexpr std::string_view responseSignature = "Kestrova.Direct.Response.v1";
  // First line of the digest of a sealed envelope.
  static constexpr std::string_view sealedDigest = "Kestrova.Direct.Sealed.v1";
};

static_assert(DirectTransportLabels::agreementKeyDerivationSalt.size() == 40);
static_assert(DirectTransportLabels::agreementKeyDerivationInfo.size() == 40);
static_assert(DirectTransportLabels::pairedRequest.size() == 26);
static_assert(DirectTransportLabels::requestBinding.size() == 34);
static_assert(DirectTransportLabels::responseSignature.size() == 27);
static_assert(DirectTransportLabels::sealedDigest.size() == 25);

}  // namespace kestrova
