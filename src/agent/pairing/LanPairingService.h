#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

struct AgentPairingHTTPResult {
  int status = 200;
  std::string reason = "OK";
  Bytes body;
  std::string contentType = "application/json";
  // Set on the answer of a first pairing: the route calls it once the whole answer has been handed
  // to the connection, which completes the device's registry record. Never called, the record
  // lapses with its invitation, so a phone that never received the answer leaves nothing behind.
  std::function<void()> delivered;
};

// The pairing coordinator as the pair route reaches it. It refuses an insecure transport (403,
// "pairing_requires_tls"), rate-limits by remote address, checks the invitation, code, proofs and
// signature, records the device and answers the signed pair response or a pairing error.
class LanPairingService {
 public:
  virtual ~LanPairingService() = default;
  // remoteAddress: the peer as the request log writes it; none when it cannot be told.
  virtual AgentPairingHTTPResult handlePairRequest(const Bytes& body, bool isSecureTransport,
                                                   const std::optional<std::string>& remoteAddress) = 0;
  // The answer handlePairRequest gives before it looks into a body of `bodyLength` bytes, in its
  // order (an insecure transport, an address shut out, a body over 16384 bytes), or nothing when
  // the body is needed: the pair route asks it on the request's head, so that no body it would
  // refuse unread is received. Counts nothing.
  virtual std::optional<AgentPairingHTTPResult> refusalBeforeBody(std::uint64_t bodyLength, bool isSecureTransport,
                                                                  const std::optional<std::string>& remoteAddress) = 0;
};

}  // namespace kestrova
