#pragma once

#include <cstdint>
#include <optional>

#include "agent/v3/V3GateOutcome.h"
#include "agent/v3/V3RequestFacts.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3RoutePath.h"
#include "core/v3/V3UploadRules.h"

namespace kestrova {

// The transport requirements of every V3 request, as separate tests. V3 is served only to a
// registered phone that signs each request with a fresh nonce, seals its body, asks for signed
// answers and posts; and only by an agent that can seal and sign. Pure functions; safe from any
// thread.
struct V3TransportGateRules {
  // The longest body an upload-chunk request can honestly have, sealed as a phone seals it: a chunk
  // of V3UploadRules::maxChunkBytes as base64 in its JSON request, sealed (12 bytes of nonce and 16
  // of tag added), as base64 again in the JSON envelope. Every "/" of either base64 text may come
  // escaped as "\/" (JSON encoders on phones do that by default), the request's other fields get
  // 1 KiB and the envelope's 64 KiB. About 3.6 MiB; the LAN server refuses a longer one unread.
  // Base64 of n bytes takes 4 * ((n + 2) / 3).
  static constexpr std::int64_t maxChunkRequestBytes = 2 * (4 * ((V3UploadRules::maxChunkBytes + 2) / 3)) + 1024;
  static constexpr std::int64_t maxSealedChunkBodyBytes = 2 * (4 * ((maxChunkRequestBytes + 12 + 16 + 2) / 3)) + 65536;

  // The first refusal that applies, in this order: bearer-only or unverified, 401 "unauthorized";
  // replayed, 401 "replayed request"; any of direct transport, sealed body, envelope 2 or the
  // agent's identity key missing, 426 "upgrade required"; a method other than POST (compared
  // upper-cased), 405 "method not allowed". Otherwise accept. The route does not matter.
  static V3GateOutcome evaluate(const V3RequestFacts& facts, const V3RoutePath& path);
  // V3Error(diskLow) when the disk is low and the route writes (create and the three upload
  // steps); nothing otherwise. Reading never stops for a low disk.
  static std::optional<V3Error> diskGuard(const V3RoutePath& path, bool diskLow);
};

}  // namespace kestrova
