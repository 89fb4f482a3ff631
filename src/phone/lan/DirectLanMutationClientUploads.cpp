// The resumable upload of DirectLanMutationClient: one request for a small file, chunks at explicit
// offsets and a commit for a large one, with a session file per upload so that the next call can
// ask the Mac how far it got.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <system_error>

#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "core/files/DirectLanUploadChunkResult.h"
#include "phone/lan/DirectLanUploadSessionStore.h"
#include "core/files/DirectLanUploadStatusResult.h"
#include "core/transport/DirectTransportJsonEnvelopeWriter.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileRange.h"
#include "platform/files/WholeFile.h"
#include "platform/net/ParkedThreads.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

// The identifier names the session file, so it must be exactly one plain file name.
bool isSafeUploadID(const std::string& uploadID) {
  return !uploadID.empty() && uploadID != "." && uploadID != ".." && uploadID.find('/') == std::string::npos &&
         uploadID.find('\0') == std::string::npos;
}

void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The upload was cancelled.");
}

Bytes readWholeFile(const std::filesystem::path& file) {
  const std::string text = WholeFile::read(file);
  return Bytes(text.begin(), text.end());
}

}  // namespace

std::int64_t DirectLanMutationClient::stagedByteCount(const std::string& uploadPath, std::int64_t totalBytes) const {
  DirectLanUploadStatusResult status;
  try {
    status = performJSONMutation<DirectLanUploadStatusResult>(uploadPath, "GET", Bytes());
  } catch (const DirectLanMutationClientError& error) {
    if (error.errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus && error.statusCode() == 404) return 0;
    throw;
  }
  if (status.totalBytes && *status.totalBytes != totalBytes) return 0;
  return std::clamp<std::int64_t>(status.receivedBytes, 0, totalBytes);
}

template <class T>
T DirectLanMutationClient::uploadFileInChunks(const std::filesystem::path& file, const std::string& basePath,
                                              const std::optional<std::string>& uploadID, std::int64_t chunkSize,
                                              const std::optional<std::string>& commitBaseContentHash,
                                              const Progress& progress, std::stop_token stop) const {
  if (chunkSize < 1) throw DirectLanMutationClientError::invalidUploadRequest("chunk size below 1");
  const auto report = [&](std::int64_t done, std::int64_t total) {
    if (progress) progress(done, total);
  };
  const std::int64_t totalBytes = DirectLanContentHash::fileSize(file);
  const std::string contentHash = DirectLanContentHash::sha256Hex(file);
  const std::string identifier = uploadID ? *uploadID : DirectLanContentHash::resumableUploadID(basePath, totalBytes, contentHash);
  const std::string uploadPath = basePath + "/uploads/" + encodedPathSegment(identifier);

  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open " + file.string());

  std::optional<DirectLanUploadSessionStore> store;
  if (uploadStateDirectory_) {
    store.emplace(*uploadStateDirectory_);
    store->purgeStaleSessions(staleUploadSessionAge, now_());
  }
  DirectLanUploadSessionState session{.version = DirectLanUploadSessionState::currentVersion,
                                      .uploadID = identifier,
                                      .target = basePath,
                                      .totalBytes = totalBytes,
                                      .chunkSize = chunkSize,
                                      .contentHash = contentHash,
                                      .completedChunks = {},
                                      .updatedAt = now_()};

  std::int64_t start = 0;
  if (store) {
    const auto saved = store->load(identifier);
    if (saved && saved->uploadID == identifier && saved->target == basePath && saved->totalBytes == totalBytes &&
        saved->contentHash == contentHash) {
      start = stagedByteCount(uploadPath, totalBytes);
    }
  }
  session.recordStagedBytes(start, now_());
  if (store) store->save(session);
  report(start, totalBytes);

  std::int64_t offset = start;
  int conflictRecoveries = 0;
  const std::map<std::string, std::string> totalHeader{{std::string(uploadTotalBytesHeader), std::to_string(totalBytes)}};
  // Two buffers for the whole transfer, one per ready chunk (fresh multi-megabyte buffers per chunk
  // would cost a page fault per page touched): a plain chunk is read into its slot's buffer and sent
  // from there; a sealed one is read into the back of it, sealed where it lies, and its envelope
  // written over it from the front.
  const bool sealed = config_.encryptedTransport.has_value();
  std::array<Bytes, 2> buffers;
  // The chunk at `at` read and readied to go, signed at `signedAt`; nothing when the file ends there.
  const auto readyChunkAt = [&](std::int64_t at, std::size_t slot, Date signedAt) -> std::optional<ReadyChunk> {
    const auto wanted = static_cast<std::size_t>(std::min(totalBytes - at, chunkSize));
    Bytes& buffer = buffers[slot];
    std::optional<BodyInBuffer> inBuffer;
    if (sealed) {
      const std::size_t bodyAt = DirectTransportJsonEnvelopeWriter::ciphertextOffsetFor(wanted);
      buffer.resize(bodyAt + wanted);
      inBuffer = BodyInBuffer{bodyAt, FileRange::readInto(fd.get(), at, std::span(buffer).subspan(bodyAt), file)};
    } else {
      FileRange::readInto(fd.get(), at, wanted, buffer, file);
    }
    const std::size_t length = inBuffer ? inBuffer->size : buffer.size();
    // A file that shrank after it was hashed: the Mac's check at the commit decides.
    if (length == 0) return std::nullopt;
    auto headers = totalHeader;
    headers.emplace(std::string(uploadOffsetHeader), std::to_string(at));
    return ReadyChunk{readyMutation(uploadPath + "/chunks", "PUT", buffer, std::nullopt, headers, 1, signedAt,
                                    sealed ? &buffer : nullptr, inBuffer),
                      static_cast<std::int64_t>(length), slot};
  };
  // Reading, sealing and signing cost as much as the exchange, reading alone a good part of a plain
  // one: the next chunk is readied while the one before is in flight (at most two ready, the
  // offsets still in order).
  std::optional<ReadyChunk> current;
  ParkedResult<std::optional<ReadyChunk>> next;  // after the buffers it writes: joined before they go
  while (offset < totalBytes) {
    throwIfCancelled(stop);
    if (!current) {
      current = readyChunkAt(offset, 0, now_());
      if (!current) break;
    }
    const std::int64_t end = offset + current->length;
    if (end < totalBytes) {
      next = ParkedThreads::shared().async(
          [&readyChunkAt, end, slot = 1 - current->slot, signedAt = now_()] { return readyChunkAt(end, slot, signedAt); });
    }
    DirectLanUploadChunkResult accepted;
    try {
      accepted = decodedAnswer<DirectLanUploadChunkResult>(sendMutation(current->mutation));
    } catch (const DirectLanMutationClientError& error) {
      if (next.valid()) next.wait();  // readied for an offset that no longer follows
      next = {};
      current.reset();
      if (error.errorCase() != DirectLanMutationClientError::Case::conflict || conflictRecoveries >= 2) throw;
      ++conflictRecoveries;
      offset = stagedByteCount(uploadPath, totalBytes);
      continue;
    }
    current.reset();
    if (accepted.uploadID != identifier || accepted.receivedBytes < end || accepted.totalBytes != totalBytes) {
      throw DirectLanMutationClientError::invalidResponse();
    }
    session.recordStagedBytes(std::min(accepted.receivedBytes, totalBytes), now_());
    if (store) store->save(session);
    report(accepted.receivedBytes, totalBytes);
    offset = accepted.receivedBytes;
    if (next.valid()) {
      // The readied chunk is the one to send when the Mac holds exactly up to it; its failure (the
      // file unreadable) is then this upload's. Else it is dropped, its failure with it.
      if (offset == end) {
        current = next.get();
        if (!current) break;
      } else {
        next.wait();
      }
      next = {};
    }
  }

  throwIfCancelled(stop);
  try {
    T result = performJSONMutation<T>(uploadPath + "/commit", "POST", Bytes(), commitBaseContentHash,
                                      {{std::string(uploadTotalBytesHeader), std::to_string(totalBytes)},
                                       {std::string(uploadContentHashHeader), contentHash}});
    if (store) store->remove(identifier);
    report(totalBytes, totalBytes);
    return result;
  } catch (const DirectLanMutationClientError& error) {
    // The Mac discarded the staged bytes: there is nothing left to resume.
    if (store && error.errorCase() == DirectLanMutationClientError::Case::invalidHTTPStatus && error.statusCode() == 422) {
      store->remove(identifier);
    }
    throw;
  }
}

DirectLanFileMutationResult DirectLanMutationClient::replaceFileContent(
    const ItemID& itemID, const std::filesystem::path& contentsOf, const std::optional<std::string>& baseContentHash,
    std::int64_t chunkSize, const std::optional<std::string>& uploadID, const Progress& progress,
    std::stop_token stop) const {
  if (uploadID && !isSafeUploadID(*uploadID)) {
    throw DirectLanMutationClientError::invalidUploadRequest("upload identifier is not one file name");
  }
  const std::string target = "files/" + encodedPathSegment(itemID.rawValue()) + "/content";
  const std::int64_t size = DirectLanContentHash::fileSize(contentsOf);
  if (size > chunkSize) {
    return uploadFileInChunks<DirectLanFileMutationResult>(contentsOf, target, uploadID, chunkSize, baseContentHash,
                                                           progress, std::move(stop));
  }
  if (progress) progress(0, size);
  auto result = performJSONMutation<DirectLanFileMutationResult>(target, "PUT", readWholeFile(contentsOf), baseContentHash);
  if (progress) progress(size, size);
  return result;
}

DirectLanCreatedItemResult DirectLanMutationClient::createFileContent(
    const ItemID& parentID, const std::string& name, const std::filesystem::path& contentsOf, std::int64_t chunkSize,
    const std::optional<std::string>& uploadID, const Progress& progress, std::stop_token stop) const {
  if (uploadID && !isSafeUploadID(*uploadID)) {
    throw DirectLanMutationClientError::invalidUploadRequest("upload identifier is not one file name");
  }
  const std::string target =
      "items/" + encodedPathSegment(parentID.rawValue()) + "/children/" + encodedPathSegment(name) + "/content";
  const std::int64_t size = DirectLanContentHash::fileSize(contentsOf);
  if (size > chunkSize) {
    return uploadFileInChunks<DirectLanCreatedItemResult>(contentsOf, target, uploadID, chunkSize, std::nullopt,
                                                          progress, std::move(stop));
  }
  return performJSONMutation<DirectLanCreatedItemResult>(target, "POST", readWholeFile(contentsOf));
}

}  // namespace kestrova
