/*
 * Turns typed calls into V3 route exchanges: a method fills a request value, the transport sends
 * it, and hello, list and uploadStart check the answer before handing it on. Id lists and folder
 * claims may exceed one request, so they go through inChunks, which asks in sequence and folds the
 * answers into one. An upload runs from uploadStart through chunks to uploadCommit, tied together
 * only by the upload ID the caller passes along. A chunk can be sent in one step, or prepared
 * first and then exchanged or started.
 */
#include "phone/v3client/V3Client.h"

#include <algorithm>
#include <unordered_set>

#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3RevalidateRequest.h"
#include "core/v3/V3RoutePath.h"
#include "core/v3/V3SearchRequest.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "phone/v3client/V3ClientError.h"

#ifndef KESTROVA_PROJECT_VERSION
#define KESTROVA_PROJECT_VERSION ""
#endif

namespace kestrova {
namespace {

// A list limit of 0 becomes 1 and one of 5000 becomes 1000, so out-of-range limits are never an
// error.
std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) { return std::max(std::min(value, high), low); }

// Sends `all` in consecutive chunks of max(maxPerRequest, 1), always at least one request, and
// folds every answer after the first into it with `merge`.
template <class Answer, class Element, class Ask, class Merge>
Answer inChunks(const std::vector<Element>& all, std::int64_t maxPerRequest, Ask ask, Merge merge) {
  // The lower bound is applied before the cast: a negative count cast to an unsigned size would
  // become a huge chunk, whereas -5 here gives chunks of 1.
  const std::size_t chunkSize = static_cast<std::size_t>(std::max<std::int64_t>(maxPerRequest, 1));
  const auto chunk = [&](std::size_t start) {
    // Comparing with what is left, rather than adding chunkSize to start, keeps the sum from
    // overflowing for a huge chunkSize. Five elements in chunks of 2 give the ranges 0-2, 2-4 and
    // 4-5.
    const std::size_t end = std::min(start + std::min(chunkSize, all.size() - start), all.size());
    return std::vector<Element>(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Sent outside the loop, so an empty list still makes one request, with an empty chunk, and its
  // answer supplies the anchor.
  Answer merged = ask(chunk(0));
  // Each request is sent after the previous answer has been merged. An exception from any of them
  // leaves the function, and what was merged so far is lost.
  for (std::size_t start = chunkSize; start < all.size(); start += chunkSize) merge(merged, ask(chunk(start)));
  return merged;
}

template <class Element>
void append(std::vector<Element>& to, std::vector<Element>&& more) {
  // The elements are moved out one by one, so `more` keeps its length but its elements are used
  // up.
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Run before a session reaches the caller, because a chunk size of 0 or less could never carry an
// upload forward.
void checkUploadSession(const V3UploadStartResponse& answer) {
  if (!V3RoutePath::isValidUploadID(answer.uploadID) || answer.chunkSize < 1) {
    throw V3ClientError(V3ClientError::Case::invalidUpload);
  }
}

}  // namespace

V3Client::V3Client(std::shared_ptr<V3Transport> transport, std::string clientBuild)
    : transport_(std::move(transport)), clientBuild_(std::move(clientBuild)) {}

std::string V3Client::defaultClientBuild() {
  const std::string_view version = KESTROVA_PROJECT_VERSION;
  return clientBuildFor(version);
}

std::string V3Client::clientBuildFor(std::optional<std::string_view> version) {
  // No version and an empty one take the same path, so the label never ends in a bare hyphen;
  // "2.1" gives "ios-2.1".
  if (!version || version->empty()) return "ios";
  return "ios-" + std::string(*version);
}

V3HelloResponse V3Client::hello(std::stop_token stop) const {
  auto answer = transport_->send<V3HelloResponse>(
      V3Route::hello, V3HelloRequest{.clientProtocol = protocolVersion, .clientBuild = clientBuild_}, std::move(stop));
  // Compared for equality, so a newer agent is refused just as an older one is; the error carries
  // the version it announced.
  if (answer.protocolVersion != protocolVersion) throw V3ClientError::protocolUnsupported(answer.protocolVersion);
  return answer;
}

V3ListResponse V3Client::list(const ItemID& folderID, const std::optional<V3Cursor>& cursor, std::int64_t limit,
                              std::stop_token stop) const {
  auto page = transport_->send<V3ListResponse>(
      V3Route::list, V3ListRequest{.folderID = folderID, .cursor = cursor, .limit = clamp(limit, 1, 1000)},
      std::move(stop));
  const bool folderMatches = page.folder.itemID == folderID && page.folder.kind != V3ItemKind::file;
  // True for a page without items, so an empty folder passes. A single item with another parent
  // makes the whole page refused, not just that item dropped.
  const bool itemsMatch = std::all_of(page.items.begin(), page.items.end(),
                                      [&](const V3ItemRecord& item) { return item.parentID == folderID; });
  if (!folderMatches || !itemsMatch) throw V3ClientError(V3ClientError::Case::pageMismatch);
  return page;
}

V3ItemsResponse V3Client::items(const std::vector<ItemID>& ids, bool includeAncestors, std::int64_t maxPerRequest,
                                std::stop_token stop) const {
  // The set only answers whether an ID was seen, while the vector keeps the order. The IDs A, B,
  // A, C with two per request go out as A, B and then C.
  std::vector<ItemID> distinct;
  std::unordered_set<ItemID> seen;
  for (const ItemID& itemID : ids) {
    if (seen.insert(itemID).second) distinct.push_back(itemID);
  }
  return inChunks<V3ItemsResponse>(
      distinct, maxPerRequest,
      [&](std::vector<ItemID> chunk) {
        // `stop` is copied here, not moved: this runs once per chunk, and a moved-from token would
        // leave the later requests impossible to cancel.
        return transport_->send<V3ItemsResponse>(
            V3Route::items, V3ItemsRequest{.ids = std::move(chunk), .includeAncestors = includeAncestors}, stop);
      },
      // Deferred identifiers of later chunks are kept too: dropping them would lose those items
      // from the answer altogether, neither found, missing nor to be asked again.
      [](V3ItemsResponse& merged, V3ItemsResponse&& later) {
        // Answers are joined without deduplication, so a record carried by two of them appears
        // twice in the result.
        append(merged.items, std::move(later.items));
        append(merged.missing, std::move(later.missing));
        append(merged.deferred, std::move(later.deferred));
        merged.anchor = std::move(later.anchor);
      });
}

V3ChangesResponse V3Client::changes(const V3Anchor& since, std::int64_t limit, std::stop_token stop) const {
  return transport_->send<V3ChangesResponse>(V3Route::changes,
                                             V3ChangesRequest{.since = since, .limit = clamp(limit, 1, 2000)},
                                             std::move(stop));
}

V3RevalidateResponse V3Client::revalidate(const std::vector<V3FolderVersionClaim>& claims,
                                          std::int64_t maxPerRequest, std::stop_token stop) const {
  // Claims go out as given: five claims with two per request make three requests of 2, 2 and 1.
  return inChunks<V3RevalidateResponse>(
      claims, maxPerRequest,
      [&](std::vector<V3FolderVersionClaim> chunk) {
        return transport_->send<V3RevalidateResponse>(V3Route::revalidate,
                                                      V3RevalidateRequest{.folders = std::move(chunk)}, stop);
      },
      [](V3RevalidateResponse& merged, V3RevalidateResponse&& later) {
        append(merged.changed, std::move(later.changed));
        append(merged.missing, std::move(later.missing));
        // Overwritten by each later answer, unlike the lists, which grow.
        merged.anchor = std::move(later.anchor);
      });
}

V3SearchResponse V3Client::search(const std::string& query, const std::optional<RootID>& rootID, std::int64_t limit,
                                  const std::optional<V3Cursor>& cursor, std::stop_token stop) const {
  return transport_->send<V3SearchResponse>(
      V3Route::search,
      V3SearchRequest{.query = query, .rootID = rootID, .limit = clamp(limit, 1, 200), .cursor = cursor},
      std::move(stop));
}

V3MutationEffect V3Client::create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                  const std::optional<Bytes>& contents, std::stop_token stop) const {
  // Kind and contents are not checked against each other here, and absent contents stay distinct
  // from empty ones in the request.
  return transport_->send<V3MutationEffect>(
      V3Route::create, V3CreateRequest{.parentID = parentID, .name = name, .kind = kind, .contents = contents},
      std::move(stop));
}

V3UploadStartResponse V3Client::uploadStart(const ItemID& parentID, const std::string& name, std::int64_t size,
                                            std::stop_token stop) const {
  // Goes through the request form, so both forms share its check of the session.
  return uploadStart(V3UploadStartRequest{.parentID = parentID, .name = name, .size = size}, std::move(stop));
}

V3UploadStartResponse V3Client::uploadStart(const V3UploadStartRequest& request, std::stop_token stop) const {
  auto answer = transport_->send<V3UploadStartResponse>(V3Route::uploadStart, request, std::move(stop));
  checkUploadSession(answer);
  return answer;
}

V3UploadChunkResponse V3Client::uploadChunk(const std::string& uploadID, std::int64_t offset, ByteView bytes,
                                            bool restart, std::stop_token stop) const {
  Bytes body;
  // The body is written here in full and handed over as bytes, which is why sendEncoded is used in
  // place of send.
  writeV3UploadChunkBody(uploadID, offset, restart, bytes, body);
  return transport_->sendEncoded<V3UploadChunkResponse>(V3Route::uploadChunk, body, std::move(stop));
}

std::unique_ptr<V3Transport::PreparedRequest> V3Client::prepareUploadChunk(std::string uploadID, std::int64_t offset,
                                                                           bool restart,
                                                                           std::function<Bytes()> read) const {
  // The closure owns the ID and the reader, since it can run after this call has returned.
  // Whatever `read` itself refers to must therefore stay valid as long as the prepared request may
  // write its body.
  return transport_->prepare(V3Route::uploadChunk,
                             [uploadID = std::move(uploadID), offset, restart, read = std::move(read)] {
                               Bytes body;
                               writeV3UploadChunkBody(uploadID, offset, restart, read(), body);
                               return body;
                             });
}

V3UploadChunkResponse V3Client::uploadChunk(V3Transport::PreparedRequest& prepared, std::stop_token stop) const {
  const Bytes answer = transport_->exchangePrepared(prepared, std::move(stop));
  // A prepared exchange gives raw bytes, so the response envelope is decoded here and get() takes
  // the chunk's answer from it.
  return V3Protocol::decode<V3Response<V3UploadChunkResponse>>(answer).get();
}

std::unique_ptr<V3Transport::PendingExchange> V3Client::startUploadChunk(V3Transport::PreparedRequest& prepared,
                                                                        V3Transport::PendingExchange* behind,
                                                                        std::stop_token stop) const {
  // The client keeps neither `prepared` nor `behind`; the caller owns both, as well as the
  // exchange returned.
  return transport_->start(prepared, behind, std::move(stop));
}

V3UploadChunkResponse V3Client::uploadChunk(V3Transport::PendingExchange& started, std::stop_token stop) const {
  // This stop token goes to the wait for the answer and is separate from the one given when the
  // exchange was started.
  const Bytes answer = started.answer(std::move(stop));
  return V3Protocol::decode<V3Response<V3UploadChunkResponse>>(answer).get();
}

V3MutationEffect V3Client::uploadCommit(const std::string& uploadID, const std::string& contentHash,
                                        std::stop_token stop) const {
  // The content hash is forwarded as given, without being compared with the chunks sent.
  return transport_->send<V3MutationEffect>(V3Route::uploadCommit,
                                            V3UploadCommitRequest{.uploadID = uploadID, .contentHash = contentHash},
                                            std::move(stop));
}

}  // namespace kestrova
