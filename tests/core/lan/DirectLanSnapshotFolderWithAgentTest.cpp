// A phone-side snapshot folder following the agent's own executable over pinned, sealed HTTPS: a
// full download with contents, then change pulls as files appear, change and vanish.

#include <gtest/gtest.h>

#include <map>

#include "core/lan/DirectLanChangesAnchor.h"
#include "core/lan/DirectLanSnapshotDownloader.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Relative path in the served folder -> content, for every live file of the folder's snapshot,
// read from the phone's cached copies.
std::map<std::string, std::string> cachedFiles(const ProviderSnapshot& snapshot, const std::filesystem::path& folder) {
  std::map<std::string, const ProviderItemSnapshot*> items;
  for (const auto& item : snapshot.items) items[item.itemID.rawValue()] = &item;
  std::map<std::string, std::string> files;
  for (const auto& item : snapshot.items) {
    if (item.kind != ItemKind::file || item.deletedAt) continue;
    std::string path = item.name;
    for (auto parent = item.parentID; parent && items.contains(parent->rawValue());) {
      const auto* above = items[parent->rawValue()];
      if (!above->parentID) break;  // the root's own item
      path = above->name + "/" + path;
      parent = above->parentID;
    }
    files[path] = item.cachedContentPath ? WholeFile::readIfExists(folder / *item.cachedContentPath).value_or("<missing>")
                                         : "<not cached>";
  }
  return files;
}

TEST(DirectLanSnapshotFolderWithAgent, FollowsTheServedFolderByFullDownloadAndChangePulls) {
  testing::RunningAgent agent([](const testing::TemporaryFolder& home) {
    home.write("Served/a.txt", "first file");
    home.write("Served/sub/b.bin", std::string(300'000, 'b'));
    return std::vector<std::string>{"--disable-lazy-index"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const auto endpoint = phone.endpointConfig();
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                               std::make_shared<DirectPairedRequestInMemorySequence>(),
                                               [] { return SystemClock::shared().now(); }, {60, {250'000'000}});
  testing::TemporaryFolder phoneFolder;
  const auto served = agent.home() / "Served";

  const auto full = downloader.download(phoneFolder.path(), true);
  EXPECT_EQ(full.downloadedFileCount, 2);
  EXPECT_EQ(cachedFiles(full.snapshot, phoneFolder.path()),
            (std::map<std::string, std::string>{{"a.txt", "first file"}, {"sub/b.bin", std::string(300'000, 'b')}}));

  // The first pull takes the agent's anchor; later ones ask from it.
  auto pulled = downloader.downloadChanges(phoneFolder.path(), true);
  const auto firstAnchor = DirectLanChangesAnchor::load(phoneFolder.path()).value();

  agent.home().write("Served/c.txt", "new file");
  agent.home().write("Served/a.txt", "first file, changed");
  std::filesystem::remove(served / "sub/b.bin");
  const std::map<std::string, std::string> expected{{"a.txt", "first file, changed"}, {"c.txt", "new file"}};
  std::map<std::string, std::string> seen;
  EXPECT_TRUE(testing::eventually(
      [&] {
        pulled = downloader.downloadChanges(phoneFolder.path(), true);
        seen = cachedFiles(pulled.snapshot, phoneFolder.path());
        if (seen == expected) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      60s));
  EXPECT_EQ(seen, expected);
  const auto lastAnchor = DirectLanChangesAnchor::load(phoneFolder.path()).value();
  EXPECT_GT(lastAnchor.currentSequence, firstAnchor.currentSequence);
  EXPECT_NE(lastAnchor.anchor, firstAnchor.anchor);
  EXPECT_FALSE(std::filesystem::exists(phoneFolder / "downloaded-contents.journal"));
}

}  // namespace
}  // namespace kestrova
