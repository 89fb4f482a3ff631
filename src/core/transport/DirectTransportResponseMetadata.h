#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// The facts of an HTTP answer that travel outside the sealed envelope and are signed with it, so
// nobody on the way (a relay included) can change the status, the byte range or the entity tag.
// Equal when all fields are equal.
struct DirectTransportResponseMetadata {
  int statusCode = 0;
  std::string contentRange;  // trimmed of spaces and tabs; empty when absent
  std::string etag;          // likewise

  DirectTransportResponseMetadata(int statusCode, const std::optional<std::string>& contentRange,
                                  const std::optional<std::string>& etag);

  // From a received answer: its status and its "Content-Range" and "ETag" header fields, names
  // matched without regard to case.
  static DirectTransportResponseMetadata fromResponse(int statusCode,
                                                      const std::vector<std::pair<std::string, std::string>>& headers);

  friend bool operator==(const DirectTransportResponseMetadata&, const DirectTransportResponseMetadata&) = default;
};

}  // namespace kestrova
