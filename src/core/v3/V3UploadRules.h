#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkStatus.h"
#include "platform/time/Date.h"

namespace kestrova {

// The stateless rules of the upload exchange, shared by the agent that stages uploads and the
// phone that sends them. Pure functions; safe from any thread.
struct V3UploadRules {
  // The most bytes one chunk request may carry, and the chunk size the agent announces.
  static constexpr std::int64_t maxChunkBytes = 524288;

  // What to do with one received chunk: answer it with `skipStatus` without writing, write its
  // bytes at the staged end, or drop what was staged and begin again at byte 0.
  struct ChunkAction {
    enum class Kind { skip, append, restart };
    Kind kind = Kind::append;
    V3UploadChunkStatus skipStatus = V3UploadChunkStatus::accepted;  // meaningful for skip only

    static ChunkAction skip(V3UploadChunkStatus status) { return {Kind::skip, status}; }
    static ChunkAction append() { return {Kind::append}; }
    static ChunkAction restart() { return {Kind::restart}; }
    friend bool operator==(const ChunkAction&, const ChunkAction&) = default;
  };

  // Decides one chunk of an upload whose staged file holds `stagedBytes` of `totalBytes`.
  // Throws V3Error(limitExceeded) when the chunk does not fit inside 0...totalBytes (a negative
  // offset or total included), V3Error(conflict, "restartOffset") for a restart away from offset 0.
  // A restart at 0 restarts whatever is staged; otherwise an offset at the staged end appends (an
  // empty chunk too), one before it is alreadyReceived and one beyond it offsetMismatch. Never
  // answers skip(accepted).
  static ChunkAction decide(const V3UploadChunkRequest& chunk, std::int64_t stagedBytes, std::int64_t totalBytes);

  // Whether a replace based on `base` (the version the phone started from: a weak tag or a content
  // hash) may go ahead on the file as it is now. Nothing when it may; otherwise the conflict detail,
  // V3ErrorDetail::metadataChanged (a weak tag that does not parse, names another size, or seconds
  // 1.0 s or more away from `currentModifiedAt`) or V3ErrorDetail::contentChanged (no current hash,
  // or one that differs from `base` other than in letter case). An absent or empty base never
  // conflicts. `currentHash` is called only for a hash base; whatever it throws passes through.
  static std::optional<std::string> replaceConflict(const std::optional<std::string>& base, std::int64_t currentSize,
                                                    Date currentModifiedAt,
                                                    const std::function<std::optional<std::string>()>& currentHash);

  // Exactly 64 bytes, each a hexadecimal digit of either case.
  static bool isValidContentHash(std::string_view text);
};

}  // namespace kestrova
