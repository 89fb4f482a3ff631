// A folder renamed and changed inside at once, the way a shell line does it, below a folder served
// by a running agent: the provider snapshot document, kept up to date by the agent's own file
// events, must come to hold the folder's contents under its new name as the disk holds them.
// Neither a heartbeat nor a periodic scan falls due (both are an hour away), so only the events of
// the change can bring the document there. The test waits for the document, never for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace snapshot_renamed_folder_with_agent_test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The tree of the document's one root, by path; nothing while the document cannot be read.
std::optional<indextest::PathTree> treeInTheDocument(const fs::path& document) {
  ProviderSnapshot snapshot;
  try {
    snapshot = Json::decode<ProviderSnapshot>(WholeFile::read(document), providerSnapshotFormat());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (snapshot.roots.size() != 1) return std::nullopt;
  std::unordered_map<ItemID, const ProviderItemSnapshot*> byID;
  for (const auto& item : snapshot.items) byID[item.itemID] = &item;
  indextest::PathTree tree;
  for (const auto& item : snapshot.items) {
    if (!item.parentID || item.deletedAt) continue;
    std::string path = item.name;
    for (auto parent = byID.find(*item.parentID); parent != byID.end() && parent->second->parentID;
         parent = byID.find(*parent->second->parentID))
      path = parent->second->name + "/" + path;
    const bool isFile = item.kind == ItemKind::file;
    tree[path] = indextest::TreeEntry{isFile ? V3ItemKind::file : V3ItemKind::folder, isFile ? item.size : 0};
  }
  return tree;
}

TEST(SnapshotRenamedFolderWithAgent, TheDocumentHoldsTheRenamedFolderAsTheDiskDoes) {
  testing::RunningAgent agent([](const testing::TemporaryFolder& home) {
    for (const std::string path : {"a/old.txt", "a/keep/k.txt", "other.txt"}) home.write("Served/" + path, path);
    return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const fs::path served = agent.home() / "Served";
  const fs::path document = agent.stateFolder() / "ProviderSnapshot" / "provider-snapshot.json";
  const auto documentHoldsTheDisk = [&](std::chrono::seconds ceiling) {
    const auto deadline = SteadyClock::now() + ceiling;
    while (SteadyClock::now() < deadline) {
      if (treeInTheDocument(document) == indextest::diskTree(served)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(documentHoldsTheDisk(std::chrono::seconds(30))) << "the first scan never held the disk\n" << agent.log();

  // mv a b; printf new > b/new.txt; printf more >> b/old.txt; mkdir b/nd; printf z > b/nd/z.txt
  fs::rename(served / "a", served / "b");
  std::ofstream(served / "b/new.txt") << "new";
  std::ofstream(served / "b/old.txt", std::ios::app) << "more";
  fs::create_directory(served / "b/nd");
  std::ofstream(served / "b/nd/z.txt") << "z";

  EXPECT_TRUE(documentHoldsTheDisk(std::chrono::seconds(30)))
      << "disk:" << indextest::diskTree(served)
      << "\nheld:" << treeInTheDocument(document).value_or(indextest::PathTree{}) << "\nthe agent's output:\n"
      << agent.log();
}

}  // namespace snapshot_renamed_folder_with_agent_test
}  // namespace kestrova
