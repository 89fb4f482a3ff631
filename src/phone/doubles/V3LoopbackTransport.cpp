/*
 * Answers V3 requests in process: a body is logged, decoded for its route, checked, and passed to
 * the index or the staged-upload table, and the result is encoded as an answer envelope. Refusals
 * travel as thrown V3Error values until respond() turns them into error envelopes, so the handlers
 * below it simply throw. An upload goes through start, chunks and commit, tied together by the ID
 * that start hands out, and it changes the index only at commit.
 */
#include "phone/doubles/V3LoopbackTransport.h"

#include <limits>

#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3RequestRules.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadRules.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/time/Date.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Lookups made for uploads are not bounded by any answer size.
constexpr std::int64_t unlimitedBudget = std::numeric_limits<std::int64_t>::max();
const std::filesystem::path newItemOrigin = "/fake-origin/new";
const std::filesystem::path replacedOrigin = "/fake-origin/replaced";

template <class Answer>
Bytes success(const Answer& answer) {
  return V3Protocol::encode(V3Response<Answer>(answer));
}

V3Error conflict(std::optional<ItemID> itemID, std::string_view detail) {
  return V3Error(V3ErrorCode::conflict, std::move(itemID), std::string(detail));
}

std::string sha256Hex(ByteView bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace

V3LoopbackTransport::V3LoopbackTransport(std::shared_ptr<AgentItemIndex> index) : index_(std::move(index)) {}

std::vector<V3LoopbackTransport::LoggedRequest> V3LoopbackTransport::requests() const {
  std::lock_guard guard(lock_);
  return log_;
}

// Returns a copy, so the caller's bytes stay as they were when later chunks arrive.
std::optional<Bytes> V3LoopbackTransport::stagedBytes(const std::string& uploadID) const {
  std::lock_guard guard(lock_);
  const auto found = uploads_.find(uploadID);
  if (found == uploads_.end()) return std::nullopt;
  return found->second.bytes;
}

// The stop token is not looked at: a request runs to its end once begun. The log lock is released
// before respond(), because the upload handlers take the same non-recursive mutex.
Bytes V3LoopbackTransport::exchange(V3Route route, ByteView requestBody, std::stop_token) {
  {
    std::lock_guard guard(lock_);
    log_.push_back(LoggedRequest{route, Bytes(requestBody.begin(), requestBody.end())});
  }
  return respond(route, requestBody);
}

Bytes V3LoopbackTransport::respond(V3Route route, ByteView requestBody) {
  try {
    return answer(route, requestBody);
  } catch (const V3Error& error) {
    return V3Protocol::encode(V3Response<V3Empty>(error));
  } catch (...) {
    return V3Protocol::encode(V3Response<V3Empty>(V3Error(V3ErrorCode::internalError)));
  }
}

// Asks the index on each call, so a read is bounded by the limits hello reports at that moment.
std::int64_t V3LoopbackTransport::readBudget() { return index_->hello().limits.responsePlaintextMaxBytes; }

Bytes V3LoopbackTransport::answer(V3Route route, ByteView body) {
  switch (route) {
    case V3Route::hello: {
      const auto request = V3Protocol::decodeRequest<V3HelloRequest>(body);
      if (request.clientProtocol < V3Protocol::minimumClientProtocol) throw V3Error(V3ErrorCode::protocolUnsupported);
      return success(index_->hello());
    }
    case V3Route::list: {
      const auto request = V3Protocol::decodeRequest<V3ListRequest>(body);
      return success(index_->list(request, readBudget()));
    }
    case V3Route::items: {
      const auto request = V3Protocol::decodeRequest<V3ItemsRequest>(body);
      return success(index_->items(request, readBudget()));
    }
    case V3Route::changes: {
      const auto request = V3Protocol::decodeRequest<V3ChangesRequest>(body);
      return success(index_->changes(request, readBudget()));
    }
    case V3Route::revalidate:
      return success(index_->revalidate(V3Protocol::decodeRequest<V3RevalidateRequest>(body)));
    case V3Route::search: {
      const auto request = V3Protocol::decodeRequest<V3SearchRequest>(body);
      return success(index_->search(request, readBudget()));
    }
    case V3Route::create: {
      const auto request = V3Protocol::decodeRequest<V3CreateRequest>(body);
      // Checked before mutate(), so a refused create leaves the index untouched.
      V3RequestRules::check(request, index_->hello().limits);
      // Inline contents are checked, not kept: the index records only that the file exists.
      return success(index_->mutate({request.parentID}, [&](AgentIndexMutation& mutation) {
        return mutation.created(request.parentID, request.name, request.kind, newItemOrigin);
      }));
    }
    case V3Route::uploadStart:
      return startUpload(body);
    case V3Route::uploadChunk:
      return receiveChunk(body);
    case V3Route::uploadCommit:
      return commitUpload(body);
  }
  // Each case above returns or throws, so only a route without a case gets here.
  throw V3Error(V3ErrorCode::protocolUnsupported);
}

std::optional<V3ItemRecord> V3LoopbackTransport::lookUp(const ItemID& itemID) {
  const auto found = index_->items(V3ItemsRequest{.ids = {itemID}, .includeAncestors = false}, unlimitedBudget);
  for (const auto& record : found.items) {
    if (record.itemID == itemID) return record;
  }
  return std::nullopt;
}

// All checks come before the table is touched, so a refused start stages nothing.
Bytes V3LoopbackTransport::startUpload(ByteView body) {
  const auto request = V3Protocol::decodeRequest<V3UploadStartRequest>(body);
  if (request.size < 0) throw conflict(std::nullopt, V3ErrorDetail::negativeSize);
  StagedUpload upload{.parentID = request.parentID, .name = request.name, .size = request.size};
  if (request.replacingItemID) {
    const ItemID& replaced = *request.replacingItemID;
    const auto record = lookUp(replaced);
    if (!record) throw V3Error::notFound(replaced);
    if (record->kind != V3ItemKind::file) throw conflict(replaced, V3ErrorDetail::contentsNotAllowed);
    // For a replacement, parent and name come from the existing record and those in the request
    // are ignored. A record without a parent falls back to its own ID.
    upload.parentID = record->parentID.value_or(replaced);
    upload.name = record->name;
    upload.replacingItemID = replaced;
    // Only stored here; commitStaged() compares it with the item as it is at commit time.
    upload.baseContentHash = request.baseContentHash;
  } else {
    // A base without a replacement has nothing to guard and is dropped.
    const auto found = index_->items(V3ItemsRequest{.ids = {request.parentID}, .includeAncestors = false}, unlimitedBudget);
    if (found.items.empty()) throw V3Error::notFound(request.parentID);
    if (found.items.front().kind == V3ItemKind::file) throw V3Error(V3ErrorCode::notAFolder, request.parentID);
  }
  const std::string uploadID = "upl-" + v3RandomHex(16);
  {
    std::lock_guard guard(lock_);
    uploads_.insert_or_assign(uploadID, std::move(upload));
  }
  return success(V3UploadStartResponse{.uploadID = uploadID, .chunkSize = chunkSize});
}

Bytes V3LoopbackTransport::receiveChunk(ByteView body) {
  const auto request = V3Protocol::decodeRequest<V3UploadChunkRequest>(body);
  V3RequestRules::check(request, chunkSize);
  // Held until the answer is built, because `upload` refers into the table and a commit on another
  // thread could erase the entry.
  std::lock_guard guard(lock_);
  const auto found = uploads_.find(request.uploadID);
  if (found == uploads_.end()) throw V3Error(V3ErrorCode::notFound);
  StagedUpload& upload = found->second;
  // The choice rests on the bytes held so far and the declared size. With 100 bytes held,
  // appending 50 answers receivedBytes 150, restarting with 50 answers 50, and a skip leaves 100.
  const auto action =
      V3UploadRules::decide(request, static_cast<std::int64_t>(upload.bytes.size()), upload.size);
  V3UploadChunkStatus status = V3UploadChunkStatus::accepted;
  switch (action.kind) {
    case V3UploadRules::ChunkAction::Kind::append:
      upload.bytes.insert(upload.bytes.end(), request.bytes.begin(), request.bytes.end());
      break;
    case V3UploadRules::ChunkAction::Kind::restart:
      upload.bytes = request.bytes;
      break;
    case V3UploadRules::ChunkAction::Kind::skip:
      status = action.skipStatus;
      break;
  }
  return success(V3UploadChunkResponse{
      .status = status, .receivedBytes = static_cast<std::int64_t>(upload.bytes.size()), .totalBytes = upload.size});
}

// Works in three steps: check and mark the entry under the lock, change the index without it, then
// settle the entry under the lock again.
Bytes V3LoopbackTransport::commitUpload(ByteView body) {
  const auto request = V3Protocol::decodeRequest<V3UploadCommitRequest>(body);
  V3RequestRules::check(request);
  std::optional<StagedUpload> upload;
  {
    std::lock_guard guard(lock_);
    const auto found = uploads_.find(request.uploadID);
    // An upload whose commit is under way is as good as gone for a second commit.
    if (found == uploads_.end() || found->second.committing) throw V3Error(V3ErrorCode::notFound);
    // A size mismatch keeps the entry, so the missing bytes can still be sent and the commit
    // repeated.
    if (static_cast<std::int64_t>(found->second.bytes.size()) != found->second.size) {
      throw conflict(std::nullopt, V3ErrorDetail::uploadIncomplete);
    }
    // A wrong hash drops the entry, so the client has to begin again with a new start. Lowercasing
    // the requested hash lets upper-case hex digits match.
    if (sha256Hex(found->second.bytes) != UnicodeText::lowercased(request.contentHash)) {
      uploads_.erase(found);
      throw conflict(std::nullopt, V3ErrorDetail::hashMismatch);
    }
    found->second.committing = true;
    // The index work uses this copy, since the table entry may not be read once the lock is
    // released.
    upload = found->second;
  }

  std::optional<V3MutationEffect> effect;
  try {
    effect = commitStaged(*upload);
  } catch (...) {
    std::lock_guard guard(lock_);
    // Looked up again by ID: an insert on another thread may have rehashed the map meanwhile,
    // which invalidates the earlier iterator.
    const auto found = uploads_.find(request.uploadID);
    if (found != uploads_.end()) found->second.committing = false;
    throw;
  }
  {
    std::lock_guard guard(lock_);
    uploads_.erase(request.uploadID);
  }
  return success(*effect);
}

// A replacement reads its item afresh, because it may have been changed, moved or deleted since
// the upload started.
V3MutationEffect V3LoopbackTransport::commitStaged(const StagedUpload& upload) {
  if (!upload.replacingItemID) {
    return index_->mutate({upload.parentID}, [&](AgentIndexMutation& mutation) {
      return mutation.created(upload.parentID, upload.name, V3ItemKind::file, newItemOrigin);
    });
  }
  const ItemID& replaced = *upload.replacingItemID;
  const auto record = lookUp(replaced);
  if (!record) throw V3Error::notFound(replaced);
  // A returned detail means refusal, nothing means go ahead. The content hash is passed as a
  // callable, leaving it to the rule whether to read it.
  const auto refusal = V3UploadRules::replaceConflict(upload.baseContentHash, record->size,
                                                      dates::fromWholeSeconds(record->modifiedAt),
                                                      [&] { return record->contentHash; });
  if (refusal) throw conflict(replaced, *refusal);
  // Taken from the fresh record and not from upload.parentID, so an item moved since the start is
  // changed under its present parent.
  const ItemID folder = record->parentID.value_or(replaced);
  return index_->mutate({folder}, [&](AgentIndexMutation& mutation) { return mutation.replacedContent(replaced, replacedOrigin); });
}

}  // namespace kestrova
