#pragma once

// What the file-route tests share: a served root with its provider snapshot, and an item index
// that answers records the test sets, with a dispatcher whose origin paths map them to files.

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "agent/files/LanFileOrigins.h"
#include "agent/v3/LanV3Dispatcher.h"
#include "agent/v3/V3OriginPaths.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/v3/AgentItemIndex.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// A served folder "Served" and a snapshot folder "snap" in a temporary home. The snapshot starts
// with the root's own item; add() appends items and save() writes provider-snapshot.json.
struct ServedSnapshot {
  TemporaryFolder home;
  const std::filesystem::path root = home.folder("Served");
  const std::filesystem::path snapshotDirectory = home.folder("snap");
  const RootID rootID = ProviderItemIdentity::rootID(root.string());
  const ItemID rootItemID = ProviderItemIdentity::rootItemID(rootID);
  std::vector<ProviderItemSnapshot> items{item(rootItemID.rawValue(), std::nullopt, "Served", ItemKind::folder)};
  std::shared_ptr<ProviderSnapshotCache> cache = std::make_shared<ProviderSnapshotCache>(snapshotDirectory);

  ProviderItemSnapshot item(const std::string& id, std::optional<std::string> parent, const std::string& name,
                            ItemKind kind, std::int64_t size = 0, std::optional<std::string> hash = std::nullopt,
                            Date modifiedAt = dates::fromWholeSeconds(1'700'000'000)) const {
    return ProviderItemSnapshot{ItemID(id),
                                parent ? std::optional(ItemID(*parent)) : std::nullopt,
                                rootID,
                                name,
                                kind,
                                size,
                                modifiedAt,
                                std::move(hash),
                                kind == ItemKind::file ? std::optional("contents/" + id + ".bin") : std::nullopt,
                                SyncGeneration(1),
                                std::nullopt,
                                SyncState::materialized};
  }
  ServedSnapshot& add(ProviderItemSnapshot added) {
    items.push_back(std::move(added));
    return *this;
  }
  void save(std::vector<ProviderRootSnapshot> roots = {}) {
    if (roots.empty()) roots.push_back(ProviderRootSnapshot{rootID, rootItemID, "Served"});
    ProviderSnapshot::make(dates::fromWholeSeconds(1'700'000'100), std::move(roots), items, 0, 0, std::nullopt)
        .write(snapshotDirectory);
  }

  LanFileOriginsOptions originOptions(double timeout = 5) const {
    LanFileOriginsOptions options;
    options.originRoots = [root = root] { return std::vector<std::filesystem::path>{root}; };
    options.snapshotCache = cache;
    options.originReadTimeout = timeout;
    return options;
  }
};

// Answers hello with `roots`, items with the stored records of the asked identifiers (every stored
// record of an identifier, in stored order), originURL from `paths`; a set `failure` is thrown by
// every items call.
class RecordItemIndex final : public AgentItemIndex {
 public:
  V3HelloResponse hello() override {
    std::lock_guard guard(lock);
    return V3HelloResponse{.protocolVersion = 1, .epoch = "e1", .anchor = V3Anchor("e1", 1), .roots = roots,
                           .rootsVersion = 1};
  }
  V3ListResponse list(const V3ListRequest&, std::int64_t) override { throw V3Error(V3ErrorCode::internalError); }
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t) override {
    std::lock_guard guard(lock);
    if (failure) std::rethrow_exception(failure);
    V3ItemsResponse answer{.anchor = V3Anchor("e1", 1)};
    for (const auto& id : request.ids) {
      for (const auto& record : records) {
        if (record.itemID == id) answer.items.push_back(record);
      }
    }
    return answer;
  }
  V3ChangesResponse changes(const V3ChangesRequest&, std::int64_t) override {
    throw V3Error(V3ErrorCode::internalError);
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest&) override { throw V3Error(V3ErrorCode::internalError); }
  V3SearchResponse search(const V3SearchRequest&, std::int64_t) override { throw V3Error(V3ErrorCode::internalError); }
  std::filesystem::path originURL(const ItemID& itemID) override {
    std::lock_guard guard(lock);
    const auto found = paths.find(itemID.rawValue());
    if (found == paths.end()) throw V3Error::notFound(itemID);
    return found->second;
  }

  std::mutex lock;
  std::vector<V3Root> roots;
  std::vector<V3ItemRecord> records;
  std::map<std::string, std::filesystem::path> paths;
  std::exception_ptr failure;

 protected:
  void runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>&) override {}
};

// A dispatcher that serves no route but maps records to files, as the real one does for the file
// routes.
class PathsOnlyDispatcher final : public LanV3Dispatcher {
 public:
  explicit PathsOnlyDispatcher(std::shared_ptr<AgentItemIndex> index) : paths_(std::move(index)) {}
  Bytes route(V3Route, const Bytes&, const V3RequestContext&) override { throw V3Error(V3ErrorCode::internalError); }
  Bytes encodeError(const V3Error&) const override { return {}; }
  V3OriginPaths* originPaths() override { return &paths_; }

 private:
  V3OriginPaths paths_;
};

// An index over one served root "Indexed" with the root item "root-item"; file() adds a file
// record and its path.
struct IndexedTree {
  TemporaryFolder home;
  const std::filesystem::path root = home.folder("Indexed");
  std::shared_ptr<RecordItemIndex> index = std::make_shared<RecordItemIndex>();
  std::shared_ptr<LanV3Dispatcher> dispatcher = std::make_shared<PathsOnlyDispatcher>(index);

  IndexedTree() {
    index->roots.push_back(V3Root{.rootID = RootID("r1"), .rootItemID = ItemID("root-item"), .displayName = "Indexed",
                                   .nameRules = V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames())});
    index->paths["root-item"] = root;
  }

  V3ItemRecord& file(const std::string& id, const std::string& name, std::string_view contents,
                     std::optional<std::string> hash = std::nullopt) {
    const auto path = home.write(std::filesystem::path("Indexed") / name, contents);
    // One stamp for the change and the modification, as a file the index read untouched has: the
    // write's chmod may fall in the next second on a busy core, and a file changed after its
    // modification time is never given its recorded hash as its tag.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, path.c_str(), now, 0);
    index->paths[id] = path;
    std::error_code ignored;
    const auto modified = std::filesystem::last_write_time(path, ignored);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch());
    index->records.push_back(V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID("root-item"), .rootID = RootID("r1"),
                                          .name = name, .kind = V3ItemKind::file,
                                          .size = static_cast<std::int64_t>(contents.size()),
                                          .modifiedAt = seconds.count(), .contentHash = std::move(hash)});
    return index->records.back();
  }

  LanFileOriginsOptions originOptions(double timeout = 5) const {
    LanFileOriginsOptions options;
    options.originRoots = [root = root] { return std::vector<std::filesystem::path>{root}; };
    options.itemIndex = [index = index] { return index; };
    options.dispatcher = [dispatcher = dispatcher] { return dispatcher; };
    options.originReadTimeout = timeout;
    return options;
  }
};

}  // namespace kestrova::testing
