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
    // The chunk at `offset`, readied and then started. The chunk after it is readied on a parked
    // thread and started right behind it, so that the agent finds it waiting once it has answered
    // this one; the offsets still follow the agent's answers, one at a time. At most three chunks
    // are held: two on their way and one being readied.
    std::unique_ptr<V3Transport::PreparedRequest> current;
    std::unique_ptr<V3Transport::PendingExchange> inFlight;
    ParkedResult<std::unique_ptr<V3Transport::PreparedRequest>> readying;
    std::int64_t readyingOffset = -1;
    const auto readyAt = [&](std::int64_t at) {
      readying = ParkedThreads::shared().async([&prepareAt, at] { return prepareAt(at, false); });
      readyingOffset = at;
    };
    const auto startChunk = [&](V3Transport::PreparedRequest& prepared, V3Transport::PendingExchange* behind) {
      return contentWindow([&](std::stop_token inner) { return client_.startUploadChunk(prepared, behind, inner); },
                           stop);
    };
    while (offset < total) {
      throwIfStopped(stop);
      const std::int64_t length = lengthAt(offset);
      if (!current) current = prepareAt(offset, firstChunkSent ? false : restart);
      firstChunkSent = true;
      if (!inFlight) inFlight = startChunk(*current, nullptr);

      const std::int64_t nextOffset = offset + length;
      std::unique_ptr<V3Transport::PreparedRequest> next;
      std::unique_ptr<V3Transport::PendingExchange> nextInFlight;
      std::exception_ptr nextFailure;
      if (nextOffset < total) {
        if (readyingOffset != nextOffset) readyAt(nextOffset);
        try {
          next = readying.get();
        } catch (...) {
          // The source changed: this upload's failure only if that chunk is the one to send.
          nextFailure = std::current_exception();
        }
        readyingOffset = -1;
        if (next) {
          // Readied one after another, as each takes its sequence number when sealed.
          if (const std::int64_t after = nextOffset + lengthAt(nextOffset); after < total) readyAt(after);
          throwIfStopped(stop);
          nextInFlight = startChunk(*next, inFlight.get());
        }
      }

      V3UploadChunkResponse answer;
      try {
        answer = contentWindow([&](std::stop_token inner) { return client_.uploadChunk(*inFlight, inner); }, stop);
      } catch (const V3Error& error) {
        if (isForgottenUpload(error)) throw UploadStartOver{};
        throw;
      }
      inFlight.reset();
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
      if (offset == nextOffset && nextOffset < total) {
        if (nextFailure) std::rethrow_exception(nextFailure);
        current = std::move(next);
        inFlight = std::move(nextInFlight);
      }
      // Otherwise the agent holds another length: the chunk sent behind is dropped unanswered (the
      // agent writes nothing for an offset other than its own) and so is the one being readied.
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
