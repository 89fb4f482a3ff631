#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/server/HTTPRequest.h"
#include "agent/server/RequestAuthorization.h"
#include "core/transport/DirectLanEncryptedResponseConfig.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "platform/time/Clock.h"

namespace kestrova {

// How a request reached the server, as far as the bearer token cares.
struct LanRequestChannel {
  bool secureTransport = false;  // TLS
  bool peerIsLoopback = false;   // 127.0.0.0/8, ::1 or the IPv4-mapped 127.x.x.x
};

// Decides who sent a request: the bearer token, a paired device's signature (against the one
// configured device or the paired-device registry, which is read afresh for every decision), and
// the "direct-v1" transport headers. Stateless apart from the replay guard and the registry write
// that completes a pending pairing (see registryPairedRequestAuthorization); safe from any thread.
//
// The bearer token is a long-lived secret, so it is honoured only where it cannot be read on the
// way: over TLS, or over plain HTTP from this machine (the menu-bar role and the relay bridge).
// A bearer request that arrived over plain HTTP from another host is treated as carrying no token.
class LanRequestAuthorizer {
 public:
  static constexpr double allowedClockSkewSeconds = 300;
  static constexpr double replayWindowSeconds = 300;

  using ChannelProvider = std::function<LanRequestChannel(const HTTPRequest&)>;

  struct Options {
    std::string token;  // empty: the bearer test never passes
    std::optional<DirectLanEncryptedResponseConfig> encryptedResponseConfig;
    std::optional<std::filesystem::path> deviceRegistryFile;
    bool allowsBearerWithDeviceRegistry = false;
    std::shared_ptr<DirectPairedRequestReplayGuard> replayGuard;  // required
    // Tells how a request arrived; without one, the facts the server noted on the request itself
    // (arrivedOverTLS, peerIsLoopback).
    ChannelProvider channel;
    const Clock* clock = &SystemClock::shared();
  };

  explicit LanRequestAuthorizer(Options options);

  // The full decision once the body is read, first rule deciding: a Mac that requires encrypted
  // transport refuses requests without "direct-v1"; "direct-v1" needs parseable transport headers;
  // "X-Kestrova-Auth" needs "direct-v1"; then, without a registry, the bearer token (no configured
  // device, or one that does not require encrypted transport) or else the configured device's
  // signature; with a registry, the bearer token when allowed and no signature is claimed, else the
  // registry decision. A signature that passes is registered with the replay guard, and one seen
  // before answers replayed.
  RequestAuthorization authorization(const HTTPRequest& request);

  // The decision on the head alone, before any body byte is read: trusts the declared body hash
  // (which must be 64 characters), and claims a signed head's nonce with the replay guard, so a
  // head whose nonce the guard holds already (a copy, answered or still in flight) is refused.
  // False answers 401 without reading the body. The check once the body is in then finds the
  // nonce claimed by this very request (HTTPRequest::HeadSignatureMemo) and keeps it; a request
  // that ends before that check gives it back with its memo.
  //
  // Every decision throws LanFileAPIServerError deviceRegistryUnavailable when the agent cannot
  // decide for a failure of its own (the registry file cannot be read, no memory): that is no
  // verdict on the sender, and is answered 503, never 401.
  bool preBodyAuthorization(const HTTPRequest& request);

  // Signature and replay decision against one configured device.
  RequestAuthorization pairedRequestAuthorization(const HTTPRequest& request,
                                                  const DirectLanEncryptedResponseConfig& config);
  // The same against the registry file: the device named by "X-Kestrova-Auth-Device-ID" must have a
  // record without a revocation and must be the transport headers' sender. A missing file holds no
  // device, a damaged one no usable device (unauthorized); one that cannot be read throws (see
  // above). A request that passes (not a replay) from a device whose pairing is still
  // pending, sent in the session that pairing issued, confirms the pairing in the file before the
  // decision is returned: only the answer to that pairing could have told the phone the session.
  // A failed write leaves the pairing pending for the next such request.
  RequestAuthorization registryPairedRequestAuthorization(const HTTPRequest& request,
                                                          const std::filesystem::path& registryFile);

  // A non-empty token equal to the "Authorization" value after "Bearer " (one constant-time
  // comparison of the whole text), on a channel that may carry the token.
  bool bearerTokenAccepted(const HTTPRequest& request) const;

  const Options& options() const { return options_; }

 private:
  RequestAuthorization verifiedSignature(const HTTPRequest& request, const DeviceID& deviceID,
                                         const Bytes& publicKey);

  const Options options_;
};

}  // namespace kestrova
