/*
 * Decides whether a decoded request may be acted on, throwing a V3Error at the first rule it
 * breaks and returning silently otherwise. Each overload picks the limit for its request type and
 * hands the comparison to V3Limits or to a local helper. No state is kept between calls.
 */
#include "core/v3/V3RequestRules.h"

#include <algorithm>
#include <string>

#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3RoutePath.h"
#include "core/v3/V3UploadRules.h"

namespace kestrova {

namespace {

[[noreturn]] void limitExceeded() { throw V3Error(V3ErrorCode::limitExceeded); }

[[noreturn]] void conflict(std::string_view detail) {
  throw V3Error(V3ErrorCode::conflict, std::nullopt, std::string(detail));
}

// The ceiling is tested first so that 0 refuses even an empty batch.
void checkBatch(std::size_t count, std::int64_t ceiling) {
  if (ceiling < 1) limitExceeded();
  V3Limits::checkBatchCount(count, ceiling);
}

// At most `ceiling` bytes, where a ceiling below 1 admits nothing at all.
void checkByteCount(std::size_t count, std::int64_t ceiling) {
  // The first test also guards the cast: a ceiling of -1 would become the largest unsigned value
  // and admit any count.
  if (ceiling < 1 || count > static_cast<std::uint64_t>(ceiling)) limitExceeded();
}

void checkUploadID(const std::string& uploadID) {
  if (!V3RoutePath::isValidUploadID(uploadID)) throw V3Error(V3ErrorCode::notFound);
}

}  // namespace

void V3RequestRules::check(const V3ListRequest& request, const V3Limits& limits) {
  V3Limits::checkPageLimit(request.limit, limits.listMax);
}

void V3RequestRules::check(const V3ChangesRequest& request, const V3Limits& limits) {
  V3Limits::checkPageLimit(request.limit, limits.changesMax);
}

void V3RequestRules::check(const V3SearchRequest& request, const V3Limits& limits) {
  V3Limits::checkPageLimit(request.limit, limits.searchMax);
}

void V3RequestRules::check(const V3ItemsRequest& request, const V3Limits& limits) {
  checkBatch(request.ids.size(), limits.itemsMax);
}

void V3RequestRules::check(const V3RevalidateRequest& request, const V3Limits& limits) {
  checkBatch(request.folders.size(), limits.revalidateMax);
}

void V3RequestRules::check(const V3CreateRequest& request, const V3Limits& limits) {
  // Without contents neither the kind nor the inline limit matters, so a folder passes, and so
  // does a file when inlineCreateMaxBytes is 0.
  if (!request.contents) return;
  if (request.kind != V3ItemKind::file) conflict(V3ErrorDetail::contentsNotAllowed);
  checkByteCount(request.contents->size(), limits.inlineCreateMaxBytes);
}

void V3RequestRules::check(const V3UploadStartRequest& request, const V3Limits&) {
  if (request.size < 0) conflict(V3ErrorDetail::negativeSize);
}

void V3RequestRules::check(const V3UploadChunkRequest& request, std::int64_t chunkSize) {
  checkUploadID(request.uploadID);
  // With a chunkSize of 0 or less the minimum falls below 1, and even an empty chunk is refused.
  checkByteCount(request.bytes.size(), std::min(chunkSize, V3UploadRules::maxChunkBytes));
}

void V3RequestRules::check(const V3UploadCommitRequest& request) {
  // The identifier is checked first, so a request wrong in both fields answers notFound.
  checkUploadID(request.uploadID);
  if (!V3UploadRules::isValidContentHash(request.contentHash)) conflict(V3ErrorDetail::hashMalformed);
}

}  // namespace kestrova
