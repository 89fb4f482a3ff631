// Folders replaced under their own names while the agent runs, as a checkout, an archive tool or an
// editor's "save folder" replaces them: deleted or moved away and made again at once, with other
// contents. A paired phone's V3 client must list exactly what the disk holds within one event
// batch and one debounce, and the change feed, replayed from before the change, must end in the
// same tree: no child of the old folder may live on in either.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_replaced_folder_with_agent_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The agent's defaults: the index gathers file events for half a second, and the runtime waits two
// seconds of quiet before it looks at its served folders again.
constexpr auto eventLatency = std::chrono::milliseconds(500);
constexpr auto debounce = std::chrono::seconds(2);

// What one entry below the served folder is, as the disk holds it and as the phone sees it.
struct Entry {
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t size = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;  // path below the served folder -> entry

std::ostream& operator<<(std::ostream& out, const Tree& tree) {
  for (const auto& [path, entry] : tree) {
    out << "\n  " << path << (entry.kind == V3ItemKind::file ? " (" + std::to_string(entry.size) + " bytes)" : "/");
  }
  return out;
}

void writeFile(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

Tree diskTree(const fs::path& served) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(served, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string path = fs::relative(it->path(), served).string();
    tree[path] = it->is_directory() ? Entry{V3ItemKind::folder, 0}
                                    : Entry{V3ItemKind::file, static_cast<std::int64_t>(it->file_size())};
  }
  return tree;
}

struct Replacement {
  const char* name;
  std::map<std::string, std::string> before;  // file below the served folder -> contents
  // Changes the served folder at once; `outside` is a folder beside it, outside every root.
  std::function<void(const fs::path& served, const fs::path& outside)> change;
  // Paths whose item keeps its identifier: the same name and kind in the same place.
  std::vector<std::string> keepIdentity;
  // Time beyond one event batch and one debounce that the agent may take: a served folder
  // replaced as a whole is noticed by the runtime's scan of its roots after one debounce, and the
  // index is then opened again over the new folder before it lists it.
  std::chrono::milliseconds reopening{0};
};

std::ostream& operator<<(std::ostream& out, const Replacement& replacement) { return out << replacement.name; }

const Replacement replacements[] = {
    {"SubfolderDeletedAndMadeAgain",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/f3.txt", "three"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs");
       fs::create_directory(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs", "top.txt"}},
    {"SubfolderMovedAwayAndMadeAgain",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/f3.txt", "three"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path& outside) {
       fs::rename(served / "docs", outside / "docs-before");
       fs::create_directory(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs", "top.txt"}},
    {"SubfolderMadeAgainWithSomeOfTheSameNames",
     {{"docs/keep.txt", "kept"}, {"docs/gone.txt", "gone"}, {"docs/sub/inner.txt", "inner"}, {"docs/sub/old.txt", "old"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs");
       writeFile(served / "docs/keep.txt", "kept, and written again longer");
       writeFile(served / "docs/new.txt", "new");
       writeFile(served / "docs/sub/inner.txt", "inner again");
     },
     {"docs", "docs/keep.txt", "docs/sub", "docs/sub/inner.txt"}},
    {"NestedSubtreeReplaced",
     {{"docs/a/b/x.txt", "x"}, {"docs/a/b/y.txt", "y"}, {"docs/a/k.txt", "k"}, {"docs/z.txt", "z"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs/a");
       writeFile(served / "docs/a/b/c/w.txt", "w");
       writeFile(served / "docs/a/b/y.txt", "y, other contents");
     },
     {"docs", "docs/z.txt", "docs/a", "docs/a/b", "docs/a/b/y.txt"}},
    {"RootMadeAgainWithASubfolderOfTheOldName",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/deeper/d.txt", "d"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served);
       fs::create_directories(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs"},
     std::chrono::seconds(1)},
};

class IndexReplacedFolderWithAgentTest : public ::testing::TestWithParam<Replacement> {
 protected:
  void SetUp() override {
    const Replacement& replacement = GetParam();
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (const auto& [path, contents] : replacement.before) home.write("Served/" + path, contents);
      home.folder("Elsewhere");
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<testing::PairedPhone>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    path_.set(true, "wifi-1", false, false);
    manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    transport_ = std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                           V3RouteCandidate{V3RouteKind::lan, phone_->endpointConfig()}}),
                       *manager_),
        std::make_shared<V3NetworkHTTPExecutor>(*pool_), std::make_shared<DirectPairedRequestInMemorySequence>());
    client_ = std::make_unique<V3Client>(transport_);
  }

  fs::path served() const { return agent_->home() / "Served"; }

  std::vector<V3ItemRecord> listAll(const ItemID& folderID) {
    std::vector<V3ItemRecord> children;
    std::optional<V3Cursor> cursor;
    do {
      auto page = client_->list(folderID, cursor, 1000);
      children.insert(children.end(), page.items.begin(), page.items.end());
      cursor = page.nextCursor;
    } while (cursor);
    return children;
  }

  // The whole served tree as the phone lists it afresh (path -> record); nothing while the index is
  // not ready or the agent refuses (a root folder that is missing for a moment).
  std::optional<std::map<std::string, V3ItemRecord>> listedRecords() {
    try {
      const auto hello = client_->hello();
      if (hello.index.state != V3IndexState::ready || hello.roots.empty()) return std::nullopt;
      rootItemID_ = hello.roots[0].rootItemID;
      std::map<std::string, V3ItemRecord> records;
      std::vector<std::pair<ItemID, std::string>> folders{{hello.roots[0].rootItemID, ""}};
      while (!folders.empty()) {
        const auto [folderID, prefix] = folders.back();
        folders.pop_back();
        for (auto& child : listAll(folderID)) {
          const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
          if (child.kind != V3ItemKind::file) folders.emplace_back(child.itemID, path);
          records.emplace(path, std::move(child));
        }
      }
      return records;
    } catch (const std::exception& error) {
      problem_ = error.what();
      return std::nullopt;
    }
  }

  static Tree treeOf(const std::map<std::string, V3ItemRecord>& records) {
    Tree tree;
    for (const auto& [path, record] : records) tree[path] = Entry{record.kind, record.size};
    return tree;
  }

  // Polls fresh listings until one equals the disk; that listing's records, and how long after
  // `changedAt` the request that read it started. Nothing within a minute.
  std::optional<std::pair<std::map<std::string, V3ItemRecord>, Clock::duration>> listingOfTheDisk(
      Clock::time_point changedAt) {
    std::optional<std::map<std::string, V3ItemRecord>> records;
    Tree disk;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const auto askedAt = Clock::now();
      disk = diskTree(served());
      records = listedRecords();
      if (records && treeOf(*records) == disk) return std::make_pair(*records, askedAt - changedAt);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the listing never matched the disk; disk:" << disk
                  << "\nlisted:" << (records ? treeOf(*records) : Tree{}) << "\nlast problem: " << problem_
                  << "\n" << agent_->log();
    return std::nullopt;
  }

  // The items a phone knows, by identifier: where each one is and what it is.
  struct Known {
    std::optional<ItemID> parentID;
    std::string name;
    Entry entry;
  };
  using Model = std::unordered_map<ItemID, Known>;

  static Model modelOf(const std::map<std::string, V3ItemRecord>& records) {
    Model model;
    for (const auto& [path, record] : records) {
      model[record.itemID] = Known{record.parentID, record.name, Entry{record.kind, record.size}};
    }
    return model;
  }

  static void forget(Model& model, const ItemID& itemID) {
    model.erase(itemID);
    std::vector<ItemID> children;
    for (const auto& [childID, known] : model) {
      if (known.parentID == itemID) children.push_back(childID);
    }
    for (const auto& child : children) forget(model, child);
  }

  // What a phone learns of a folder new to it: it enumerates the folder, and every folder below.
  void enumerate(Model& model, const ItemID& folderID) {
    for (const auto& child : listAll(folderID)) {
      const bool known = model.contains(child.itemID);
      model[child.itemID] = Known{child.parentID, child.name, {child.kind, child.size}};
      if (!known && child.kind != V3ItemKind::file) enumerate(model, child.itemID);
    }
  }

  // Applies one change as a phone does. A folder it has not seen is enumerated (the index lists a
  // new folder's contents without a record per child); a folded burst is answered by listing that
  // folder again.
  void apply(Model& model, const V3Change& change) {
    switch (change.op) {
      case V3ChangeOp::created:
      case V3ChangeOp::updated:
      case V3ChangeOp::moved: {
        ASSERT_TRUE(change.item.has_value()) << change.itemID.rawValue();
        const bool known = model.contains(change.itemID);
        model[change.itemID] = Known{change.item->parentID, change.item->name, {change.item->kind, change.item->size}};
        if (!known && change.item->kind != V3ItemKind::file) enumerate(model, change.itemID);
        break;
      }
      case V3ChangeOp::deleted:
        forget(model, change.itemID);
        break;
      case V3ChangeOp::folderChanged: {
        std::vector<ItemID> stale;
        for (const auto& [childID, known] : model) {
          if (known.parentID == change.itemID) stale.push_back(childID);
        }
        for (const auto& child : stale) forget(model, child);
        enumerate(model, change.itemID);
        break;
      }
    }
  }

  // Path below the root -> identifier, from what the model knows.
  std::map<std::string, std::string> pathsOf(const Model& model) const {
    std::map<std::string, std::string> paths;
    std::function<void(const ItemID&, const std::string&)> walk = [&](const ItemID& folderID, const std::string& prefix) {
      for (const auto& [itemID, known] : model) {
        if (known.parentID != folderID) continue;
        const std::string path = prefix.empty() ? known.name : prefix + "/" + known.name;
        paths[path] = itemID.rawValue();
        if (known.entry.kind != V3ItemKind::file) walk(itemID, path);
      }
    };
    walk(rootItemID_, "");
    return paths;
  }

  static std::map<std::string, std::string> pathsOf(const std::map<std::string, V3ItemRecord>& records) {
    std::map<std::string, std::string> paths;
    for (const auto& [path, record] : records) paths[path] = record.itemID.rawValue();
    return paths;
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::shared_ptr<V3KeepAliveTransport> transport_;
  std::unique_ptr<V3Client> client_;
  ItemID rootItemID_{"item-root-unknown"};
  std::string problem_;
};

TEST_P(IndexReplacedFolderWithAgentTest, ListsExactlyTheDiskAndTheFeedEndsInTheSameTree) {
  const Replacement& replacement = GetParam();
  const auto changedAt = Clock::now();  // nothing changes before: the first listing only waits for the crawl
  const auto first = listingOfTheDisk(changedAt);
  ASSERT_TRUE(first) << "the first crawl did not finish";
  const auto& before = first->first;
  const V3Anchor since = client_->hello().anchor;

  Clock::time_point replacedAt;
  {
    const indextest::HeldFolders held(served());
    replacement.change(served(), agent_->home() / "Elsewhere");
    replacedAt = Clock::now();
  }
  const auto after = listingOfTheDisk(replacedAt);
  ASSERT_TRUE(after);
  const auto& records = after->first;
  std::cout << "[          ] " << replacement.name << ": the listing matched the disk "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after->second).count()
            << " ms after the change\n";
  EXPECT_LE(after->second, eventLatency + debounce + replacement.reopening)
      << "the listing matched the disk only after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(after->second).count() << " ms";

  for (const auto& path : replacement.keepIdentity) {
    ASSERT_TRUE(before.contains(path) && records.contains(path)) << path;
    EXPECT_EQ(before.at(path).itemID, records.at(path).itemID) << path << " lost its identity";
  }

  // The feed from before the change, replayed over what the phone knew then.
  Model model = modelOf(before);
  V3Anchor anchor = since;
  for (int request = 0; request < 100; ++request) {
    const auto answer = client_->changes(anchor, 2000);
    ASSERT_FALSE(answer.reset) << "the feed was reset";
    for (const auto& change : answer.changes) {
      apply(model, change);
      if (HasFatalFailure()) return;
    }
    anchor = answer.anchor;
    if (!answer.moreComing) break;
  }
  EXPECT_EQ(pathsOf(model), pathsOf(records)) << "the replayed feed and a fresh listing differ";
}

INSTANTIATE_TEST_SUITE_P(Replacements, IndexReplacedFolderWithAgentTest, ::testing::ValuesIn(replacements),
                         [](const ::testing::TestParamInfo<Replacement>& tested) { return std::string(tested.param.name); });

}  // namespace index_replaced_folder_with_agent_test
}  // namespace kestrova
