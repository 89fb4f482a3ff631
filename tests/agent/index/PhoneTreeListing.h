#pragma once

// What the tests that change a served folder under a running agent need from the phone's side: the
// whole tree as a paired phone lists it afresh over V3, polling until that equals the disk, and the
// tree a phone ends with when it replays the change feed over what it knew before.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova::indextest {

// What one entry below the served folder is, as the disk holds it and as the phone sees it.
struct TreeEntry {
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t size = 0;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};
using PathTree = std::map<std::string, TreeEntry>;  // path below the served folder -> entry
using ListedRecords = std::map<std::string, V3ItemRecord>;

inline std::ostream& operator<<(std::ostream& out, const PathTree& tree) {
  for (const auto& [path, entry] : tree) {
    out << "\n  " << path << (entry.kind == V3ItemKind::file ? " (" + std::to_string(entry.size) + " bytes)" : "/");
  }
  return out;
}

// The tree below `served` as the index serves it: hidden names (and what is below them) left out.
inline PathTree diskTree(const std::filesystem::path& served) {
  namespace fs = std::filesystem;
  PathTree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(served, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string path = fs::relative(it->path(), served).string();
    std::error_code sizeError;
    const bool folder = it->is_directory(sizeError);
    const auto size = folder ? 0 : it->file_size(sizeError);
    const std::int64_t bytes = sizeError ? -1 : static_cast<std::int64_t>(size);
    tree[path] = TreeEntry{folder ? V3ItemKind::folder : V3ItemKind::file, bytes};
  }
  return tree;
}

inline PathTree treeOf(const ListedRecords& records) {
  PathTree tree;
  for (const auto& [path, record] : records) tree[path] = TreeEntry{record.kind, record.size};
  return tree;
}

// Path below the root -> item identifier.
inline std::map<std::string, std::string> identifiersOf(const ListedRecords& records) {
  std::map<std::string, std::string> paths;
  for (const auto& [path, record] : records) paths[path] = record.itemID.rawValue();
  return paths;
}

// A phone paired with a running agent, reading its one served root over the LAN API. The agent may
// be restarted meanwhile: a request that fails is simply asked again by the polling calls.
class PhoneTreeListing {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `deviceID`: the phone's own, so that two phones paired with one agent are told apart.
  explicit PhoneTreeListing(testing::RunningAgent& agent, const std::string& deviceID = "phone-paired")
      : agent_(agent), phone_(agent, deviceID) {
    if (!phone_.paired()) return;
    path_.set(true, "wifi-1", false, false);
    manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    transport_ = std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                           V3RouteCandidate{V3RouteKind::lan, phone_.endpointConfig()}}),
                       *manager_),
        std::make_shared<V3NetworkHTTPExecutor>(*pool_), sequence_);
    client_ = std::make_unique<V3Client>(transport_);
  }

  bool paired() const { return client_ != nullptr; }
  std::string problem() const { return phone_.problem(); }
  V3Client& client() { return *client_; }
  // The root item of the root listed last (listedRecords, listingOfTheDisk).
  const ItemID& rootItemID() const { return rootItemID_; }

  // The bytes of the file `itemID` as the phone downloads them, from the content route over the
  // pinned, sealed listener, asked once: a refusal (a 503 "index unavailable", say) is thrown.
  std::string content(const ItemID& itemID) {
    const auto endpoint = phone_.endpointConfig();
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                                 sequence_, [] { return SystemClock::shared().now(); },
                                                 DirectLanRetryPolicy(0, {}));
    const auto answer =
        downloader.getResponse("files/" + itemID.rawValue() + "/content", "v1", "application/octet-stream", 1);
    return textOf(answer.data);
  }

  // The bytes of `itemID` once the phone is served them, asked again every 100 ms while refused
  // (the index being replaced, a root not held again yet); nothing after `patience`, with the last
  // refusal in `refusal`.
  std::optional<std::string> contentOnceServed(const ItemID& itemID, std::string& refusal,
                                               std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      try {
        return content(itemID);
      } catch (const std::exception& error) {
        refusal = error.what();
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The whole tree of the served root named `rootName` (its folder's name; empty: the first root)
  // as the phone lists it afresh (path -> record); nothing while the index is not ready, the root
  // is not served or a request fails.
  std::optional<ListedRecords> listedRecords(const std::string& rootName = {}) {
    try {
      const auto hello = client_->hello();
      if (hello.index.state != V3IndexState::ready || hello.roots.empty()) return std::nullopt;
      const auto root = std::find_if(hello.roots.begin(), hello.roots.end(), [&](const V3Root& served) {
        return rootName.empty() || served.displayName == rootName;
      });
      if (root == hello.roots.end()) {
        lastProblem_ = "no served root named " + rootName;
        return std::nullopt;
      }
      rootItemID_ = root->rootItemID;
      ListedRecords records;
      std::vector<std::pair<ItemID, std::string>> folders{{root->rootItemID, ""}};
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
      lastProblem_ = error.what();
      return std::nullopt;
    }
  }

  // Polls fresh listings of the root served from `served` until one equals the disk below it; that
  // listing's records, and how long after `changedAt` the request that read it started. Nothing
  // within `patience` (a failure is added, with both trees and the agent's output).
  std::optional<std::pair<ListedRecords, SteadyClock::duration>> listingOfTheDisk(
      const std::filesystem::path& served, SteadyClock::time_point changedAt,
      std::chrono::seconds patience = std::chrono::seconds(60)) {
    std::optional<ListedRecords> records;
    PathTree disk;
    const auto deadline = SteadyClock::now() + patience;
    while (SteadyClock::now() < deadline) {
      const auto askedAt = SteadyClock::now();
      disk = diskTree(served);
      records = listedRecords(served.filename().string());
      if (records && treeOf(*records) == disk) return std::make_pair(*records, askedAt - changedAt);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the listing never matched the disk; disk:" << disk
                  << "\nlisted:" << (records ? treeOf(*records) : PathTree{}) << "\nlast problem: " << lastProblem_
                  << "\n" << agent_.log();
    return std::nullopt;
  }

  // Path -> identifier of the tree below the root listed last that a phone that knew `before` ends
  // with after applying every change of the feed after `since`, as a phone does: a folder new to
  // it is enumerated (the index lists a new folder's contents without a record per child), a
  // folded burst is answered by listing that folder again. A reset feed or a change without its
  // item adds a failure.
  std::map<std::string, std::string> replayedFeed(const ListedRecords& before, const V3Anchor& since) {
    Model model;
    for (const auto& [path, record] : before) {
      model[record.itemID] = Known{record.parentID, record.name, TreeEntry{record.kind, record.size}};
    }
    V3Anchor anchor = since;
    for (int request = 0; request < 100; ++request) {
      const auto answer = client_->changes(anchor, 2000);
      if (answer.reset) {
        ADD_FAILURE() << "the feed was reset";
        return {};
      }
      for (const auto& change : answer.changes) {
        if (!apply(model, change)) return {};
      }
      anchor = answer.anchor;
      if (!answer.moreComing) break;
    }
    return pathsOf(model);
  }

 private:
  // The items a phone knows, by identifier: where each one is and what it is.
  struct Known {
    std::optional<ItemID> parentID;
    std::string name;
    TreeEntry entry;
  };
  using Model = std::unordered_map<ItemID, Known>;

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

  static void forget(Model& model, const ItemID& itemID) {
    model.erase(itemID);
    std::vector<ItemID> children;
    for (const auto& [childID, known] : model) {
      if (known.parentID == itemID) children.push_back(childID);
    }
    for (const auto& child : children) forget(model, child);
  }

  void enumerate(Model& model, const ItemID& folderID) {
    for (const auto& child : listAll(folderID)) {
      const bool known = model.contains(child.itemID);
      model[child.itemID] = Known{child.parentID, child.name, {child.kind, child.size}};
      if (!known && child.kind != V3ItemKind::file) enumerate(model, child.itemID);
    }
  }

  bool apply(Model& model, const V3Change& change) {
    switch (change.op) {
      case V3ChangeOp::created:
      case V3ChangeOp::updated:
      case V3ChangeOp::moved: {
        if (!change.item) {
          ADD_FAILURE() << "a change without its item: " << change.itemID.rawValue();
          return false;
        }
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
    return true;
  }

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

  testing::RunningAgent& agent_;
  testing::PairedPhone phone_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  // One numbering for the listings and the downloads: the agent refuses a number it has seen.
  std::shared_ptr<DirectPairedRequestInMemorySequence> sequence_ = std::make_shared<DirectPairedRequestInMemorySequence>();
  std::shared_ptr<V3KeepAliveTransport> transport_;
  std::unique_ptr<V3Client> client_;
  ItemID rootItemID_{"item-root-unknown"};
  std::string lastProblem_;
};

}  // namespace kestrova::indextest
