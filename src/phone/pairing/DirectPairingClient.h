#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/pairing/DirectPairedMacConfiguration.h"
#include "phone/pairing/DirectPairingClientError.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/records/PlatformKind.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's side of pairing. From a scanned invitation it builds and signs a pair request, posts
// it to each of the invitation's addresses in turn (lan ones first) over HTTPS pinned to the
// invitation's certificate hash, checks the Mac's signed answer and returns what the phone keeps.
// The first 200 decides (its answer must decode and verify) and so does the first 4xx (the Mac
// refused); a transport failure or any other status moves on to the next address. Writes nothing.
// A value without shared state; attempts run one after another on the caller's thread.
class DirectPairingClient {
 public:
  // Sends one request with this body under this trust policy; throws on a transport failure.
  using Transport = std::function<DirectLanLoadedResponse(const DirectLanURLRequest& request, const Bytes& body,
                                                          const DirectLanServerTrustPolicy& trustPolicy)>;

  static constexpr std::string_view pairPath = "/kestrova/v2/pair";

  // DirectLanPinnedHTTPSDataLoader::responseData.
  static Transport pinnedTransport();

  // The endpoint URL with its path followed by "kestrova/v2/pair" and its query dropped.
  static std::string pairURL(const std::string& base);

  // Time-outs in seconds for endpoints of kind lan and public.
  DirectPairingClient(double lanTimeout, double publicTimeout, std::function<Date()> now, Transport transport);

  // Decodes and validates (with the clock) the text; a refusal is thrown as the invitation case.
  DirectPairingInvitation invitation(std::string_view text) const;

  // Throws DirectPairingClientError; a private key that is no P-256 key throws
  // DirectPairedRequestAuthError(invalidPrivateKey) before anything is sent.
  DirectPairedMacConfiguration pair(std::string_view invitationText, const DeviceID& deviceID,
                                    std::string_view displayName, PlatformKind platform,
                                    ByteView clientPrivateKeyRawRepresentation) const;
  DirectPairedMacConfiguration pair(const DirectPairingInvitation& invitation, const DeviceID& deviceID,
                                    std::string_view displayName, PlatformKind platform,
                                    ByteView clientPrivateKeyRawRepresentation) const;

 private:
  double lanTimeout_;
  double publicTimeout_;
  std::function<Date()> now_;
  Transport transport_;
};

}  // namespace kestrova
