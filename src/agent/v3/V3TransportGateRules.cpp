/*
 * Judges a request from facts gathered beforehand, in a fixed order where the first match wins,
 * and separately tells whether a low disk stops the route.
 */
#include "agent/v3/V3TransportGateRules.h"

#include <cctype>
#include <string>

#include "agent/v3/V3PlainBody.h"

namespace kestrova {

namespace {

bool isPost(std::string_view method) {
  std::string upper(method);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first; "post" and "Post" both match.
  for (char& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return upper == "POST";
}

}  // namespace

V3GateOutcome V3TransportGateRules::evaluate(const V3RequestFacts& facts, const V3RoutePath&) {
  // Who is asking comes first: an unauthenticated caller learns nothing about what else is wrong.
  if (facts.bearerOnly || !facts.pairedSignatureVerified) return V3GateOutcome::refuse(401, V3PlainBody::unauthorized);
  if (facts.replayed) return V3GateOutcome::refuse(401, V3PlainBody::replayed);
  // One missing requirement is enough, and each gives the same 426 body, so the answer does not
  // tell which it was.
  if (!facts.requestsDirectTransport || !facts.bodySealed || !facts.requestsEnvelopeV2 ||
      !facts.originHasIdentityKey) {
    return V3GateOutcome::refuse(426, V3PlainBody::upgradeRequired);
  }
  if (!isPost(facts.method)) return V3GateOutcome::refuse(405, V3PlainBody::methodNotAllowed);
  return V3GateOutcome::accept();
}

std::optional<V3Error> V3TransportGateRules::diskGuard(const V3RoutePath& path, bool diskLow) {
  if (!diskLow || path.isRead()) return std::nullopt;
  return V3Error(V3ErrorCode::diskLow);
}

}  // namespace kestrova
