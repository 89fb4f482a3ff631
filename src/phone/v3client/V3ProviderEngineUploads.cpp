#include <algorithm>
#include <memory>

#include "core/v3/V3Error.h"
#include "phone/v3client/V3ClientError.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3UploadHashing.h"
#include "platform/net/ParkedThreads.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

// The agent no longer accepts the upload: its record is dropped and a new upload begins. Never
// leaves the engine.
struct UploadStartOver {};

// The largest chunk the phone sends, whatever chunk size the agent names.
constexpr std::int64_t largestChunk = 524'288;
// Answers in a row (not necessarily consecutive) that leave the offset where it was.
constexpr int stallLimit = 3;

bool isForgottenUpload(const V3Error& error) { return error.code == V3ErrorCode::notFound && !error.itemID; }

void report(const V3ProviderEngine::UploadProgress& progress, std::int64_t done, std::int64_t total) {
  if (progress) progress(done, total);
}

}  // namespace

V3MutationEffect V3ProviderEngine::upload(const V3UploadStartRequest& request, const V3UploadSource& source,
                                          const std::string& key, const UploadProgress& progress,
                                          std::stop_token stop) {
  const std::int64_t size = source.size();
  const std::string hash = V3UploadHashing::sha256Hex(source);
  for (;;) {
    bool fresh = false;
    bool restart = false;
    auto state = uploadSessions_->load(key);
    if (state && state->size == size) {
      // Same size, other bytes: the agent's session is reused from byte 0 under its upload ID.
      if (state->contentHash != hash) {
        state->contentHash = hash;
        state->receivedBytes = 0;
        restart = true;
      }
    } else {
      uploadSessions_->remove(key);
      const auto started = contentWindow([&](std::stop_token inner) { return client_.uploadStart(request, inner); }, stop);
      state = V3UploadSessionState{.key = key,
                                   .uploadID = started.uploadID,
                                   .size = size,
                                   .contentHash = hash,
                                   .chunkSize = started.chunkSize,
                                   .receivedBytes = 0,
                                   .updatedAt = now()};
      uploadSessions_->save(*state);
      fresh = true;
    }
    try {
      return transfer(*state, restart, source, progress, stop);
    } catch (const UploadStartOver&) {
      uploadSessions_->remove(key);
      if (fresh) throw V3ClientError(V3ClientError::Case::invalidUpload);
    }
  }
}

V3MutationEffect V3ProviderEngine::transfer(V3UploadSessionState& state, bool restart, const V3UploadSource& source,
                                            const UploadProgress& progress, std::stop_token stop) {
  const std::int64_t total = state.size;
  const std::int64_t chunk = std::max<std::int64_t>(state.chunkSize, 1);
  std::int64_t offset = state.receivedBytes;
  int stalls = 0;
  bool firstChunkSent = false;
  bool mayRewind = true;
  const auto lengthAt = [&](std::int64_t at) { return std::min({chunk, total - at, largestChunk}); };
  // The chunk at `at`, readied to go; its bytes are read when its body is written (there and then,
  // and again should the exchange need the body once more).
  const auto prepareAt = [&, uploadID = state.uploadID](std::int64_t at, bool restartThis) {
    const std::int64_t length = lengthAt(at);
    return client_.prepareUploadChunk(uploadID, at, restartThis, [&source, at, length] {
      Bytes bytes = source.read(at, length);
      if (static_cast<std::int64_t>(bytes.size()) != length) {
        throw V3EngineError(V3EngineError::Case::uploadSourceChanged);
      }
      return bytes;
    });
  };
  report(progress, offset, total);
  for (;;) {
    std::unique_ptr<V3Transport::PreparedRequest> current;
    while (offset < total) {
      throwIfStopped(stop);
      const std::int64_t length = lengthAt(offset);
      if (!current) {
        current = prepareAt(offset, firstChunkSent ? false : restart);
      }
      firstChunkSent = true;
      // The next chunk is readied while this one is in flight: the offsets still go one at a time,
      // and at most two chunks are held ready.
      const std::int64_t nextOffset = offset + length;
      ParkedResult<std::unique_ptr<V3Transport::PreparedRequest>> next;
      if (nextOffset < total) next = ParkedThreads::shared().async([&prepareAt, nextOffset] { return prepareAt(nextOffset, false); });
      V3UploadChunkResponse answer;
      try {
        answer = contentWindow([&](std::stop_token inner) { return client_.uploadChunk(*current, inner); }, stop);
      } catch (const V3Error& error) {
        if (isForgottenUpload(error)) throw UploadStartOver{};
        throw;
      }
      current.reset();
      if (answer.totalBytes != total || answer.receivedBytes < 0 || answer.receivedBytes > total) throw UploadStartOver{};
      if (answer.status == V3UploadChunkStatus::accepted) {
        if (answer.receivedBytes != offset + length) throw UploadStartOver{};
      } else if (answer.receivedBytes == offset && ++stalls >= stallLimit) {
        throw UploadStartOver{};
      }
      state.receivedBytes = answer.receivedBytes;
      state.updatedAt = now();
      uploadSessions_->save(state);
      report(progress, answer.receivedBytes, total);
      offset = answer.receivedBytes;
      if (next.valid()) {
        if (offset == nextOffset) {
          // The readied chunk is the one to send: its failure (the source changed) is this upload's.
          current = next.get();
        } else {
          // The agent holds another length: what was readied is dropped, its failure with it.
          next.wait();
        }
      }
    }

    throwIfStopped(stop);
    try {
      auto effect = contentWindow(
          [&](std::stop_token inner) { return client_.uploadCommit(state.uploadID, state.contentHash, inner); }, stop);
      uploadSessions_->remove(state.key);
      report(progress, total, total);
      return effect;
    } catch (const V3Error& error) {
      if (error.code == V3ErrorCode::conflict && error.detail == "uploadIncomplete" && mayRewind) {
        // The agent lost bytes it had confirmed: send every byte once more.
        mayRewind = false;
        state.receivedBytes = 0;
        report(progress, 0, total);
        offset = 0;
        stalls = 0;
        continue;
      }
      if (isForgottenUpload(error)) throw UploadStartOver{};
      if (error.code == V3ErrorCode::conflict) uploadSessions_->remove(state.key);
      throw;
    }
  }
}

}  // namespace kestrova
