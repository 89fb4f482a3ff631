#pragma once

#include <cstdint>

#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3RevalidateRequest.h"
#include "core/v3/V3SearchRequest.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadStartRequest.h"

namespace kestrova {

// The checks a decoded V3 request must pass before the agent acts on it. Each throws a V3Error and
// nothing else; a request outside a limit is refused, never clamped. A maximum below 1 in the
// limits refuses every request it governs with limitExceeded: a page limit has no value in 1...0,
// and a batch ceiling or inline size of 0 is read as the feature being switched off, so even an
// empty batch or empty inline contents is refused. Pure functions; safe from any thread.
struct V3RequestRules {
  // limit in 1...listMax, changesMax or searchMax; else limitExceeded.
  static void check(const V3ListRequest& request, const V3Limits& limits);
  static void check(const V3ChangesRequest& request, const V3Limits& limits);
  static void check(const V3SearchRequest& request, const V3Limits& limits);
  // At most itemsMax identifiers or revalidateMax folder claims (an empty list passes); else
  // limitExceeded.
  static void check(const V3ItemsRequest& request, const V3Limits& limits);
  static void check(const V3RevalidateRequest& request, const V3Limits& limits);
  // Only when contents are present: a kind other than file is conflict "contentsNotAllowed" (even
  // for empty contents); then more than inlineCreateMaxBytes is limitExceeded.
  static void check(const V3CreateRequest& request, const V3Limits& limits);
  // A negative size is conflict "negativeSize"; the limits are not consulted.
  static void check(const V3UploadStartRequest& request, const V3Limits& limits);
  // An upload identifier that V3RoutePath::isValidUploadID refuses is notFound; more bytes than the
  // smaller of chunkSize and V3UploadRules::maxChunkBytes is limitExceeded.
  static void check(const V3UploadChunkRequest& request, std::int64_t chunkSize);
  // An invalid upload identifier is notFound; a content hash that V3UploadRules::isValidContentHash
  // refuses is conflict "hashMalformed".
  static void check(const V3UploadCommitRequest& request);
};

}  // namespace kestrova
