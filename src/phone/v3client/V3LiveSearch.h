#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "phone/store/ProviderRequest.h"
#include "core/v3/V3Cursor.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3LiveSearchResult.h"
#include "platform/time/Date.h"

namespace kestrova {

// Search as the phone's search field runs it: one page of hits at a time, each joined with its
// ancestors' records, and the provider request that asks the engine to reveal a chosen hit.
// A plain value over a client; it fails exactly when the client's search fails.
class V3LiveSearch {
 public:
  // The page size offered to callers; search() takes whatever limit it is given.
  static constexpr std::int64_t defaultLimit = 50;

  struct Page {
    std::vector<V3LiveSearchResult> results;
    std::optional<V3Cursor> nextCursor;
    friend bool operator==(const Page&, const Page&) = default;
  };

  explicit V3LiveSearch(V3Client client) : client_(std::move(client)) {}

  // The query is trimmed of white space and line breaks at both ends; one left empty gives an
  // empty page without sending anything. When an ancestor record appears twice in the answer the
  // later one counts.
  Page search(std::string_view query, const std::optional<RootID>& rootID, std::int64_t limit,
              const std::optional<V3Cursor>& cursor, std::stop_token stop = {}) const;

  // A reveal request with a new identifier, made at `now`, carrying the hit and its ancestors.
  static ProviderRequest revealRequest(const V3LiveSearchResult& result, Date now);

 private:
  V3Client client_;
};

}  // namespace kestrova
