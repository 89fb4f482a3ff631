/*
 * Maps each route kind to its short word and back; both directions use the same three words, so a
 * text from textOf reads back as the same kind.
 */
#include "phone/connectivity/V3RouteKind.h"

namespace kestrova {

std::string_view textOf(V3RouteKind kind) {
  switch (kind) {
    case V3RouteKind::lan: return "lan";
    case V3RouteKind::publicInternet: return "public";
    case V3RouteKind::relay: return "relay";
  }
  // Reached only by a value outside the three enumerators.
  return "lan";
}

std::optional<V3RouteKind> routeKindFromText(std::string_view text) {
  if (text == "lan") return V3RouteKind::lan;
  if (text == "public") return V3RouteKind::publicInternet;
  if (text == "relay") return V3RouteKind::relay;
  return std::nullopt;
}

}  // namespace kestrova
