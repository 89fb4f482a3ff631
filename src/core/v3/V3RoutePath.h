#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/v3/V3Route.h"

namespace kestrova {

// The request path of a V3 route: V3Protocol::pathPrefix followed by the route's wire text, always
// POST. The route alone decides everything; two route paths are equal when their routes are.
struct V3RoutePath {
  V3Route route;

  // The route path named by an HTTP request target, or nothing. The target must be the prefix
  // followed by one route's wire text exactly: a query ("?"), a fragment ("#"), a trailing "/",
  // another letter case, an extra segment or the bare prefix all give nothing.
  static std::optional<V3RoutePath> fromTarget(std::string_view target);

  // Whether `text` may name an upload session: 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
  static bool isValidUploadID(std::string_view text);

  std::string path() const;
  std::string_view method() const { return "POST"; }
  // True for hello, list, items, changes, revalidate and search.
  bool isRead() const;

  friend bool operator==(const V3RoutePath&, const V3RoutePath&) = default;
};

}  // namespace kestrova

template <>
struct std::hash<kestrova::V3RoutePath> {
  std::size_t operator()(const kestrova::V3RoutePath& routePath) const noexcept {
    return std::hash<int>{}(static_cast<int>(routePath.route));
  }
};
