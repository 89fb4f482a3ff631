/*
 * Maps between request targets and routes, using the wire text table of V3Route in both
 * directions, and checks the form of upload identifiers.
 */
#include "core/v3/V3RoutePath.h"

#include "core/v3/V3Protocol.h"

namespace kestrova {

std::optional<V3RoutePath> V3RoutePath::fromTarget(std::string_view target) {
  if (!target.starts_with(V3Protocol::pathPrefix)) return std::nullopt;
  if (target.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // The rest must equal a wire text exactly: "upload-start" gives uploadStart, while "list/" or an
  // empty rest matches nothing.
  const auto route = fromRawValue<V3Route>(target.substr(V3Protocol::pathPrefix.size()));
  if (!route) return std::nullopt;
  return V3RoutePath{*route};
}

bool V3RoutePath::isValidUploadID(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // Explicit ASCII ranges keep the test independent of the locale and refuse every byte of a
  // multi-byte UTF-8 character.
  for (const char byte : text) {
    const bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                         byte == '-' || byte == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string V3RoutePath::path() const { return std::string(V3Protocol::pathPrefix) + std::string(rawValue(route)); }

bool V3RoutePath::isRead() const {
  switch (route) {
    case V3Route::hello:
    case V3Route::list:
    case V3Route::items:
    case V3Route::changes:
    case V3Route::revalidate:
    case V3Route::search: return true;
    case V3Route::create:
    case V3Route::uploadStart:
    case V3Route::uploadChunk:
    case V3Route::uploadCommit: return false;
  }
  // Reached only for a value outside the enumerators, which then counts as not reading.
  return false;
}

}  // namespace kestrova
