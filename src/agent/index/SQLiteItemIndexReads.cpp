// The V3 reads of SQLiteItemIndex: hello, list, items, changes, revalidate, origin look-ups and the
// mutation pre-checks. Each answer is built inside one read transaction on a pooled reader, so its
// rows, anchor, folder versions and cursor all come from one snapshot.

#include <limits>
#include <utility>
#include <unordered_set>

#include "agent/index/IndexChangeAccumulator.h"
#include "agent/index/IndexMutation.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3PlaintextBudget.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

namespace {

// A page fetches one row beyond its limit only to learn whether a cursor is needed.
std::int64_t rowsToFetch(std::int64_t limit) {
  return limit == std::numeric_limits<std::int64_t>::max() ? limit : limit + 1;
}

// Sums of encoded sizes saturate: an unencodable record is priced near the int64 limit.
std::int64_t addBytes(std::int64_t left, std::int64_t right) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(left, right, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// Journal rows after an anchor, with the root of the row's folder for rows that carry no record
// (deletions), so that changes can pass over roots that are no longer served.
constexpr const char* journalAfterSQL =
    "SELECT j.seq, j.op, j.item_id, j.parent_id, j.previous_parent_id, j.record, p.root_id FROM journal j "
    "LEFT JOIN items p ON p.item_id = j.parent_id WHERE j.seq > ? AND j.seq <= ? ORDER BY j.seq";

}  // namespace

V3HelloResponse SQLiteItemIndex::hello() {
  return reading([&](IndexView& view, const IndexReadState& state) {
    std::vector<V3Root> roots;
    roots.reserve(roots_.size());
    for (const auto& root : roots_) {
      roots.push_back(V3Root{
          .rootID = root.rootID,
          .rootItemID = root.rootItemID,
          .displayName = root.displayName,
          .nameRules = rules_,
          .deleteDisposition = configuration_.deleteDisposition,
      });
    }
    return V3HelloResponse{
        .protocolVersion = 1,
        .epoch = state.epoch,
        .anchor = state.anchor(),
        .roots = std::move(roots),
        .rootsVersion = state.rootsVersion,
        .index = reported(view.status()),
        .limits = configuration_.limits,
    };
  });
}

void SQLiteItemIndex::listOnDemand(const ItemID& folderID) {
  if (folderLister_ != nullptr) folderLister_->listOnDemand(folderID);
}

V3ListResponse SQLiteItemIndex::list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) {
  V3Limits::checkPageLimit(request.limit, configuration_.limits.listMax);
  const auto [listed, rootID] = reading([&](IndexView& view, const IndexReadState&) {
    const IndexItemRow folder = view.folderRow(request.folderID);
    return std::pair(folder.listedAt.has_value(), folder.rootID);
  });
  // A folder whose disk holds a call beyond patience is answered as unavailable, whatever its rows
  // say: they cannot tell what changed there since, and a listing would only wait with that call.
  const IndexRootContext* root = rootContext(rootID);
  if (root && !ServedDiskCalls::shared().answering(root->path)) throw V3Error(V3ErrorCode::rootUnavailable, request.folderID);
  // Listing writes through the writer, so it runs between two reads, never inside one.
  if (!listed) listOnDemand(request.folderID);

  return reading([&](IndexView& view, const IndexReadState& state) {
    const IndexItemRow folder = view.folderRow(request.folderID);
    const std::string scope = V3CursorCodec::listScope(request.folderID);
    std::optional<V3CursorPosition> after;
    if (request.cursor) after = codec().open(*request.cursor, scope, state.epoch);
    const auto rows = view.keysetPage(folder.rowID, after, rowsToFetch(request.limit));

    V3ListResponse response{
        .folder = view.record(folder),
        .pageAnchor = state.anchor(),
        .items = {},
        .nextCursor = V3PlaintextBudget::longestCursor(),
    };
    V3PlaintextBudget budget(maxPlaintextBytes, response);
    response.nextCursor.reset();
    const IndexItemRow* lastTaken = nullptr;
    for (const auto& row : rows) {
      if (static_cast<std::int64_t>(response.items.size()) >= request.limit) break;
      V3ItemRecord record = view.record(row, folder.itemID);
      if (!budget.admit(V3PlaintextBudget::elementSize(record))) break;
      response.items.push_back(std::move(record));
      lastTaken = &row;
    }
    if (response.items.size() < rows.size() && lastTaken != nullptr) {
      response.nextCursor = codec().make(scope, state.epoch, lastTaken->sortKey, lastTaken->rowID);
    }
    return response;
  });
}

V3ItemsResponse SQLiteItemIndex::items(const V3ItemsRequest& request, std::int64_t maxPlaintextBytes) {
  V3Limits::checkBatchCount(request.ids.size(), configuration_.limits.itemsMax);
  return reading([&](IndexView& view, const IndexReadState& state) {
    V3ItemsResponse response{.items = {}, .missing = {}, .anchor = state.anchor(), .deferred = {}};

    std::vector<IndexItemRow> found;
    std::unordered_set<ItemID> foundIDs;
    for (const auto& itemID : request.ids) {
      if (foundIDs.count(itemID) != 0) continue;
      if (auto row = view.row(itemID)) {
        foundIDs.insert(itemID);
        found.push_back(std::move(*row));
      } else {
        response.missing.push_back(itemID);
      }
    }

    // Priced as if every identifier were missing, so the answer fits whatever the split turns out.
    // The reserve covers the "deferred" key that a cut page adds.
    constexpr std::int64_t deferredReserve = 14;
    V3ItemsResponse emptyAnswer{.items = {}, .missing = request.ids, .anchor = response.anchor, .deferred = {}};
    V3PlaintextBudget budget(maxPlaintextBytes, emptyAnswer, deferredReserve);

    std::vector<V3ItemRecord> ancestors;
    std::unordered_set<ItemID> ancestorIDs;
    for (const auto& row : found) {
      // Once one item is deferred every later one is too, so the client keeps the request's order.
      if (!response.deferred.empty()) {
        response.deferred.push_back(row.itemID);
        continue;
      }
      V3ItemRecord record = view.record(row);
      std::int64_t cost = V3PlaintextBudget::elementSize(record);
      std::vector<V3ItemRecord> newAncestors;
      if (request.includeAncestors) {
        for (const auto& ancestor : view.ancestorRows(row)) {
          if (foundIDs.count(ancestor.itemID) != 0 || ancestorIDs.count(ancestor.itemID) != 0) continue;
          newAncestors.push_back(view.record(ancestor));
          cost = addBytes(cost, V3PlaintextBudget::elementSize(newAncestors.back()));
        }
      }
      if (!budget.admit(cost)) {
        response.deferred.push_back(row.itemID);
        continue;
      }
      response.items.push_back(std::move(record));
      for (auto& ancestor : newAncestors) {
        if (ancestorIDs.insert(ancestor.itemID).second) ancestors.push_back(std::move(ancestor));
      }
    }
    for (auto& ancestor : ancestors) response.items.push_back(std::move(ancestor));
    return response;
  });
}

V3ChangesResponse SQLiteItemIndex::changes(const V3ChangesRequest& request, std::int64_t maxPlaintextBytes) {
  V3Limits::checkPageLimit(request.limit, configuration_.limits.changesMax);
  return reading([&](IndexView& view, const IndexReadState& state) {
    const V3Anchor current = state.anchor();
    const V3Anchor& since = request.since;
    if (since.epoch != state.epoch || since.seq < state.floorSeq || since.seq > state.highWater) {
      return V3ChangesResponse{
          .changes = {}, .anchor = current, .moreComing = false, .reset = true, .rootsVersion = state.rootsVersion};
    }

    const V3ChangesResponse emptyAnswer{
        .changes = {}, .anchor = current, .moreComing = false, .reset = false, .rootsVersion = state.rootsVersion};
    IndexChangeAccumulator accumulator(request.limit, V3PlaintextBudget(maxPlaintextBytes, emptyAnswer), since.seq);
    accumulator.setServedRoots([&](const RootID& rootID) { return view.isServed(rootID); });
    view.database().query(journalAfterSQL, {since.seq, state.highWater},
                          [&](const IndexRow& row) { return accumulator.take(row); });
    if (accumulator.failure()) {
      try {
        std::rethrow_exception(accumulator.failure());
      } catch (const IndexDatabaseError&) {
        throw;
      } catch (...) {
        throw V3Error(V3ErrorCode::internalError);
      }
    }
    return V3ChangesResponse{
        .changes = accumulator.changes(),
        .anchor = V3Anchor(state.epoch, accumulator.lastSeq()),
        .moreComing = accumulator.lastSeq() < state.highWater,
        .reset = false,
        .rootsVersion = state.rootsVersion,
    };
  });
}

V3RevalidateResponse SQLiteItemIndex::revalidate(const V3RevalidateRequest& request) {
  V3Limits::checkBatchCount(request.folders.size(), configuration_.limits.revalidateMax);
  return reading([&](IndexView& view, const IndexReadState& state) {
    V3RevalidateResponse response{.changed = {}, .missing = {}, .anchor = state.anchor()};
    for (const auto& claim : request.folders) {
      const auto row = view.row(claim.folderID);
      if (!row || !row->isFolderLike()) {
        response.missing.push_back(claim.folderID);
        continue;
      }
      V3FolderVersion current = state.folderVersion(row->versionSeq, row->itemID);
      if (claim.version != current) {
        response.changed.push_back(V3FolderVersionClaim{.folderID = claim.folderID, .version = std::move(current)});
      }
    }
    return response;
  });
}

std::filesystem::path SQLiteItemIndex::originURL(const ItemID& itemID) {
  return reading([&](IndexView& view, const IndexReadState&) {
    const auto row = view.row(itemID);
    if (!row) throw V3Error::notFound(itemID);
    return view.url(*row);
  });
}

V3IndexStatus SQLiteItemIndex::status() {
  return reported(reading([](IndexView& view, const IndexReadState&) { return view.status(); }));
}

void SQLiteItemIndex::checkCreate(const ItemID& parentID, std::string_view name, V3ItemKind kind) {
  reading([&](IndexView& view, const IndexReadState&) {
    const IndexItemRow parent = view.folderRow(parentID);
    view.checkName(name, kind, parent, std::nullopt);
  });
}

void SQLiteItemIndex::checkMove(const ItemID& itemID, const ItemID& to, std::string_view name) {
  reading([&](IndexView& view, const IndexReadState&) { view.validateMove(itemID, to, name); });
}

void SQLiteItemIndex::checkDelete(const ItemID& itemID) {
  reading([&](IndexView& view, const IndexReadState&) {
    const auto row = view.row(itemID);
    if (!row) throw V3Error::notFound(itemID);
    if (!row->parentRowID) throw V3Error(V3ErrorCode::conflict, itemID, std::string(V3ErrorDetail::rootItem));
  });
}

void SQLiteItemIndex::closeToMutations() {
  std::unique_lock guard(mutationsLock_);
  closedToMutations_ = true;
  recordEnded_.wait(guard, [&] { return recordingMutations_ == 0; });
}

SQLiteItemIndex::RecordingMutation::RecordingMutation(SQLiteItemIndex& index) : index_(index) {
  std::lock_guard guard(index_.mutationsLock_);
  if (index_.closedToMutations_) {
    throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, std::string(restartingDetail));
  }
  ++index_.recordingMutations_;
}

SQLiteItemIndex::RecordingMutation::~RecordingMutation() {
  std::lock_guard guard(index_.mutationsLock_);
  --index_.recordingMutations_;
  index_.recordEnded_.notify_all();
}

void SQLiteItemIndex::runLocked(const std::vector<ItemID>& folders,
                                const std::function<void(AgentIndexMutation&)>& body) {
  throwIfDamaged();
  {
    std::lock_guard guard(mutationsLock_);
    if (closedToMutations_) {
      throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, std::string(restartingDetail));
    }
  }
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& folder : folders) keys.push_back(folder.rawValue());
  // A change in one of these folders may be held by a disk that no longer answers, holding its
  // folders' locks as long as the disk does: this one is then refused as unavailable rather than
  // left waiting with it (the phone retries), and no request thread is spent on that disk.
  // Their roots are read only once a wait begins: an uncontended change pays nothing for this.
  std::optional<std::vector<std::pair<ItemID, std::string>>> rootPaths;
  const ServedDiskCalls& calls = ServedDiskCalls::shared();
  const auto silentFolder = [&]() -> std::optional<ItemID> {
    if (!rootPaths) {
      rootPaths.emplace();
      std::lock_guard guard(lock());
      for (const auto& folder : folders) {
        const auto row = this->row(folder);
        const IndexRootContext* root = row ? rootContext(row->rootID) : nullptr;
        if (root != nullptr) rootPaths->emplace_back(folder, root->path);
      }
    }
    for (const auto& [folder, path] : *rootPaths) {
      if (!calls.answering(path)) return folder;
    }
    return std::nullopt;
  };
  // A phone's request given up meanwhile (answered without it) waits no longer either.
  if (!folderLocks_.acquireWhile(keys, [&] { return !ServedRequestAdmission::givenUp() && !silentFolder(); },
                                 lockLookInterval)) {
    throw V3Error(V3ErrorCode::rootUnavailable, silentFolder());
  }
  struct Release {
    IndexFolderLocks& locks;
    const std::vector<std::string>& keys;
    ~Release() { locks.release(keys); }
  } release{folderLocks_, keys};
  IndexMutation mutation(*this);
  try {
    body(mutation);
  } catch (const std::exception& error) {
    if (noteIfDamage(error)) throwIfDamaged();
    throw;
  }
}

}  // namespace kestrova
