/*
 * Decides, without keeping any state, what becomes of a received chunk and whether a replace may
 * go ahead. A chunk is measured against the total first, then its restart flag counts, and only
 * then its offset against the staged end. A replace is judged by size and time for a weak tag and
 * by hash otherwise.
 */
#include "core/v3/V3UploadRules.h"

#include <limits>

#include "core/records/ProviderContentVersionTag.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

// Whether `date` lies less than one second from `seconds`, worked out in whole microseconds so that
// no tag, however far off, can overflow the arithmetic.
bool withinOneSecond(Date date, std::int64_t seconds) {
  constexpr std::int64_t largestSeconds = std::numeric_limits<std::int64_t>::max() / kMicrosecondsPerSecond;
  if (seconds > largestSeconds || seconds < -largestSeconds) return false;
  std::int64_t difference = 0;
  // The product fits by now, but the subtraction can still overflow when the two times lie far
  // apart, which is more than a second in any case.
  if (__builtin_sub_overflow(date.time_since_epoch().count(), seconds * kMicrosecondsPerSecond, &difference)) {
    return false;
  }
  // Both bounds are exclusive: for a tag of 10 seconds, 10.999999 matches and 11.0 does not.
  return difference > -kMicrosecondsPerSecond && difference < kMicrosecondsPerSecond;
}

}  // namespace

V3UploadRules::ChunkAction V3UploadRules::decide(const V3UploadChunkRequest& chunk, std::int64_t stagedBytes,
                                                 std::int64_t totalBytes) {
  // A chunk larger than any int64 total can never fit; compare before converting the size.
  const bool fits = chunk.offset >= 0 && totalBytes >= 0 && chunk.bytes.size() <= static_cast<std::uint64_t>(totalBytes) &&
                    chunk.offset <= totalBytes - static_cast<std::int64_t>(chunk.bytes.size());
  // With a total of 100, a chunk of 30 bytes fits at offset 70 but not at 71. The size is
  // subtracted from the total because offset plus size could overflow.
  if (!fits) throw V3Error(V3ErrorCode::limitExceeded);
  // Tested before the offset, since a restart at 0 over 50 staged bytes would otherwise count as
  // alreadyReceived.
  if (chunk.restart) {
    if (chunk.offset != 0) throw V3Error(V3ErrorCode::conflict, std::nullopt, std::string(V3ErrorDetail::restartOffset));
    return ChunkAction::restart();
  }
  // With 50 bytes staged, offset 50 appends, 60 is a mismatch and 20 is alreadyReceived, even if
  // that chunk reaches past byte 50.
  if (chunk.offset == stagedBytes) return ChunkAction::append();
  return ChunkAction::skip(chunk.offset < stagedBytes ? V3UploadChunkStatus::alreadyReceived
                                                      : V3UploadChunkStatus::offsetMismatch);
}

std::optional<std::string> V3UploadRules::replaceConflict(
    const std::optional<std::string>& base, std::int64_t currentSize, Date currentModifiedAt,
    const std::function<std::optional<std::string>()>& currentHash) {
  if (!base || base->empty()) return std::nullopt;
  if (ProviderContentVersionTag::isWeak(*base)) {
    const auto tag = ProviderContentVersionTag::parseWeak(*base);
    if (!tag || tag->size != currentSize || !withinOneSecond(currentModifiedAt, tag->modifiedAtSeconds)) {
      return std::string(V3ErrorDetail::metadataChanged);
    }
    return std::nullopt;
  }
  const auto hash = currentHash();
  if (!hash || UnicodeText::lowercased(*hash) != UnicodeText::lowercased(*base)) {
    return std::string(V3ErrorDetail::contentChanged);
  }
  return std::nullopt;
}

bool V3UploadRules::isValidContentHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char character : text) {
    const bool digit = character >= '0' && character <= '9';
    const bool lower = character >= 'a' && character <= 'f';
    const bool upper = character >= 'A' && character <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

}  // namespace kestrova
