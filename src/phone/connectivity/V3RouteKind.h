#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// The kind of a route to a paired computer. The declaration order is the order of preference:
// a failback looks for routes of an earlier kind than the one that won.
enum class V3RouteKind { lan, publicInternet, relay };

// "lan", "public", "relay".
std::string_view textOf(V3RouteKind kind);
// Nothing for any other text.
std::optional<V3RouteKind> routeKindFromText(std::string_view text);

}  // namespace kestrova
