#pragma once

#include <string>

namespace kestrova {

// What the LAN server finds out about a V3 request before the transport gate judges it.
struct V3RequestFacts {
  std::string method;                    // as received, any case
  bool pairedSignatureVerified = false;  // the paired-request signature checked out against the registry (also when replayed)
  bool bearerOnly = false;               // authenticated only by the agent's bearer token
  bool replayed = false;                 // a good signature whose nonce was seen before
  bool requestsDirectTransport = false;  // "X-Kestrova-Transport: direct-v1"
  bool bodySealed = false;               // a non-empty sealed body that the server opened
  bool requestsEnvelopeV2 = false;       // "X-Kestrova-Envelope: 2": the phone wants signed answers
  bool originHasIdentityKey = false;     // the server can both seal and sign its answer

  // The facts of a request that meets every requirement, with the given method.
  static V3RequestFacts compliant(std::string method) {
    return V3RequestFacts{std::move(method), true, false, false, true, true, true, true};
  }

  friend bool operator==(const V3RequestFacts&, const V3RequestFacts&) = default;
};

}  // namespace kestrova
