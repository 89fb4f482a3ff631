#pragma once

// What the create, move and delete tests share: the routes over a served snapshot with a journal
// and a fixed clock, and an item index whose mutations are recorded and can be made to fail.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileRouteFixtures.h"
#include "agent/files/LanFileChangeContext.h"
#include "agent/files/LanFileOrigins.h"
#include "agent/files/LanFileWrites.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "core/v3/AgentIndexMutation.h"
#include "platform/time/Clock.h"

namespace kestrova::testing {

inline constexpr Date changeTime{std::chrono::seconds(1'800'000'000)};

// A served snapshot whose items exist on disk too, with the parts every change route needs.
struct ChangeRig {
  ServedSnapshot served;
  const std::filesystem::path journal = served.home / "sync-operations.jsonl";
  FakeClock clock{changeTime};
  std::shared_ptr<LanFileOrigins> origins = std::make_shared<LanFileOrigins>(served.originOptions());
  std::shared_ptr<LanFileWrites> writes = std::make_shared<LanFileWrites>(
      LanFileWritesOptions{served.snapshotDirectory, served.cache, journal, nullptr, true});

  LanFileChangeContext context() { return LanFileChangeContext{origins, writes, nullptr, &clock}; }

  // A folder or file both in the snapshot and on disk, below `parent` ("" for the root).
  ChangeRig& folder(const std::string& id, const std::string& parent, const std::string& relative) {
    std::filesystem::create_directories(served.root / relative);
    served.add(served.item(id, parentOrRoot(parent), std::filesystem::path(relative).filename().string(),
                           ItemKind::folder));
    return *this;
  }
  ChangeRig& file(const std::string& id, const std::string& parent, const std::string& relative,
                  const std::string& contents = "data") {
    served.home.write(std::filesystem::path("Served") / relative, contents);
    served.add(served.item(id, parentOrRoot(parent), std::filesystem::path(relative).filename().string(),
                           ItemKind::file, static_cast<std::int64_t>(contents.size())));
    return *this;
  }
  std::string parentOrRoot(const std::string& parent) const {
    return parent.empty() ? served.rootItemID.rawValue() : parent;
  }

  std::shared_ptr<const IndexedProviderSnapshot> snapshot() { return served.cache->current(); }
  std::vector<ProviderSnapshotSyncOperation> journalled() const {
    return ProviderSnapshotOperationQueue(journal).readAll();
  }
};

inline HTTPRequest requestWithBody(const std::string& body) {
  HTTPRequest request;
  request.body = bytesOf(body);
  return request;
}

inline std::string bodyOf(const HTTPResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Records the reports of a mutation; `failure` is thrown by moved and deleted after recording.
struct RecordingMutation final : AgentIndexMutation {
  std::vector<std::string> calls;
  std::exception_ptr failure;

  V3MutationEffect created(const ItemID&, const std::string&, V3ItemKind, const std::filesystem::path&) override {
    throw V3Error(V3ErrorCode::internalError);
  }
  V3MutationEffect replacedContent(const ItemID&, const std::filesystem::path&) override {
    throw V3Error(V3ErrorCode::internalError);
  }
  V3MutationEffect moved(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    calls.push_back("moved " + itemID.rawValue() + " to " + to.rawValue() + " as " + name);
    if (failure) std::rethrow_exception(failure);
    return V3MutationEffect{.op = V3ChangeOp::moved, .itemID = itemID, .seq = 7};
  }
  V3MutationEffect deleted(const ItemID& itemID) override {
    calls.push_back("deleted " + itemID.rawValue());
    if (failure) std::rethrow_exception(failure);
    return V3MutationEffect{.op = V3ChangeOp::deleted, .itemID = itemID, .seq = 8};
  }
};

// The records of a RecordItemIndex, with mutations that run their body against a RecordingMutation
// and note the folders they locked.
class MutatingItemIndex final : public AgentItemIndex {
 public:
  V3HelloResponse hello() override { return records->hello(); }
  V3ListResponse list(const V3ListRequest& request, std::int64_t budget) override { return records->list(request, budget); }
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t budget) override {
    return records->items(request, budget);
  }
  V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t budget) override {
    return records->changes(request, budget);
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest& request) override { return records->revalidate(request); }
  V3SearchResponse search(const V3SearchRequest& request, std::int64_t budget) override {
    return records->search(request, budget);
  }
  std::filesystem::path originURL(const ItemID& itemID) override { return records->originURL(itemID); }

  std::shared_ptr<RecordItemIndex> records = std::make_shared<RecordItemIndex>();
  RecordingMutation mutation;
  std::vector<std::vector<std::string>> lockedFolders;

 protected:
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override {
    std::vector<std::string> names;
    for (const auto& folder : folders) names.push_back(folder.rawValue());
    lockedFolders.push_back(std::move(names));
    body(mutation);
  }
};

// One indexed root "Indexed" (root item "root-item") whose records the tests add with entry();
// each entry exists on disk.
struct IndexedRig {
  TemporaryFolder home;
  const std::filesystem::path root = home.folder("Indexed");
  std::shared_ptr<MutatingItemIndex> index = std::make_shared<MutatingItemIndex>();
  std::shared_ptr<LanV3Dispatcher> dispatcher = std::make_shared<PathsOnlyDispatcher>(index);
  FakeClock clock{changeTime};
  std::shared_ptr<LanFileOrigins> origins;
  std::shared_ptr<LanFileWrites> writes =
      std::make_shared<LanFileWrites>(LanFileWritesOptions{home.folder("snap"), nullptr, std::nullopt, nullptr, false});

  IndexedRig(const IndexedRig&) = delete;
  IndexedRig& operator=(const IndexedRig&) = delete;
  IndexedRig() {
    index->records->roots.push_back(
        V3Root{.rootID = RootID("r1"), .rootItemID = ItemID("root-item"), .displayName = "Indexed",
               .nameRules = V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames())});
    index->records->records.push_back(V3ItemRecord{.itemID = ItemID("root-item"), .rootID = RootID("r1"),
                                                   .name = "Indexed", .kind = V3ItemKind::folder});
    index->records->paths["root-item"] = root;
    LanFileOriginsOptions options;
    options.originRoots = [root = root] { return std::vector<std::filesystem::path>{root}; };
    options.itemIndex = [index = index] { return index; };
    // Read afresh, so a test can take the dispatcher away.
    options.dispatcher = [this] { return dispatcher; };
    origins = std::make_shared<LanFileOrigins>(std::move(options));
  }

  LanFileChangeContext context() { return LanFileChangeContext{origins, writes, nullptr, &clock}; }

  // `relative` below the root; a folder when `kind` says so, else a file holding "data".
  IndexedRig& entry(const std::string& id, const std::string& parent, const std::string& relative,
                    V3ItemKind kind = V3ItemKind::file) {
    const std::filesystem::path path = root / relative;
    if (kind == V3ItemKind::file) {
      home.write(std::filesystem::path("Indexed") / relative, "data");
    } else {
      std::filesystem::create_directories(path);
    }
    index->records->paths[id] = path;
    index->records->records.push_back(V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID(parent),
                                                   .rootID = RootID("r1"), .name = path.filename().string(),
                                                   .kind = kind});
    return *this;
  }
};

}  // namespace kestrova::testing
