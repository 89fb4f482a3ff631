// A phone-side snapshot folder following the agent's own executable over pinned, sealed HTTPS: a
// full download with contents, then change pulls as files appear, change and vanish.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

#include "phone/lan/DirectLanChangesAnchor.h"
#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "core/records/ProviderContentVersionTag.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "platform/files/FileStamp.h"
#include "platform/files/WholeFile.h"
#include "support/Eventually.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace direct_lan_snapshot_folder_with_agent_test {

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

// The phone's folder outlives the agent's state: an agent started afresh has a new journal epoch,
// and the old anchor brings a reset and a replaced snapshot, with every older log position expired.
TEST(DirectLanSnapshotFolderWithAgent, AnAnchorOfAnotherJournalEpochBringsAReset) {
  testing::TemporaryFolder phoneFolder;
  const auto pullFrom = [&](const std::string& fileName) {
    testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
      home.write("Served/" + fileName, fileName);
      return std::vector<std::string>{"--disable-lazy-index"};
    });
    EXPECT_TRUE(agent.ready()) << agent.problem();
    const testing::PairedPhone phone(agent);
    EXPECT_TRUE(phone.paired()) << phone.problem();
    const auto endpoint = phone.endpointConfig();
    const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                                 std::make_shared<DirectPairedRequestInMemorySequence>(),
                                                 [] { return SystemClock::shared().now(); }, {60, {250'000'000}});
    return downloader.downloadChanges(phoneFolder.path(), true);
  };

  const auto first = pullFrom("before.txt");
  EXPECT_TRUE(first.replacedSnapshot);
  const auto firstAnchor = DirectLanChangesAnchor::load(phoneFolder.path()).value();
  ASSERT_TRUE(firstAnchor.anchor);

  const auto second = pullFrom("after.txt");
  EXPECT_TRUE(second.resetRequired);
  EXPECT_TRUE(second.replacedSnapshot);
  EXPECT_EQ(cachedFiles(second.snapshot, phoneFolder.path()), (std::map<std::string, std::string>{{"after.txt", "after.txt"}}));
  EXPECT_NE(DirectLanChangesAnchor::load(phoneFolder.path())->anchor, firstAnchor.anchor);
  const auto log = WholeFile::read(phoneFolder / "provider-changes.json");
  EXPECT_NE(log.find("expiredBeforeSequence"), std::string::npos) << log;
}

// A served file of `size` bytes that differ from window to window.
std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, seed);
  for (std::size_t index = 0; index < size; index += 997) bytes[index] = static_cast<char>(seed + index % 31);
  return bytes;
}

// The agent serving one 6 MiB file, a phone paired with it and the file's item in the phone's
// downloaded listing.
class DirectLanBigFileWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      // An hour old, so that a rewrite during the test changes the file's whole-second mtime.
      const auto served = home.write("Served/big.bin", original_);
      std::filesystem::last_write_time(served, std::filesystem::last_write_time(served) - std::chrono::hours(1));
      return std::vector<std::string>{"--disable-lazy-index"};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<testing::PairedPhone>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    const auto endpoint = phone_->endpointConfig();
    downloader_.emplace(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                        std::make_shared<DirectPairedRequestInMemorySequence>(),
                        [] { return SystemClock::shared().now(); }, DirectLanRetryPolicy{60, {250'000'000}});
    const auto listing = downloader_->download(phoneFolder_.path(), false);
    for (const auto& item : listing.snapshot.items) {
      if (item.name == "big.bin") item_ = item;
    }
    ASSERT_TRUE(item_.has_value());
    destination_ = phoneFolder_ / ("contents/" + item_->itemID.rawValue() + ".bin");
  }

  // Whether the agent names the served file by the tag its rules give the bytes now on disk (the
  // quoted content hash once it has one, else the weak tag of its size and stamp), polling
  // for up to a minute while it catches up with a rewrite.
  bool servesTheTagOfTheFileOnDisk() const {
    const auto file = agent_->home() / "Served/big.bin";
    const auto path = "files/" + item_->itemID.rawValue() + "/content";
    const auto stamp = FileStamp::ofTarget(file);
    if (!stamp) return false;
    const std::string weakTag = std::string(ProviderContentVersionTag::weakPrefix) + std::to_string(stamp->size) + ":" +
                                std::to_string(stamp->fingerprint());
    const std::set<std::string> expected{"\"" + DirectLanContentHash::sha256Hex(file) + "\"", "\"" + weakTag + "\""};
    return testing::eventually(
        [&] {
          lastTag_ = downloader_->getResponse(path, "v1", "application/octet-stream", 1, 0, 0).response.value("ETag").value_or("");
          if (expected.contains(lastTag_)) return true;
          std::this_thread::sleep_for(100ms);
          return false;
        },
        60s);
  }

  mutable std::string lastTag_;  // the last tag the agent served, for failure messages
  const std::string original_ = patterned(6 << 20, 'a');
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  std::optional<DirectLanSnapshotDownloader> downloader_;
  testing::TemporaryFolder phoneFolder_;
  std::optional<ProviderItemSnapshot> item_;
  std::filesystem::path destination_;
};

TEST_F(DirectLanBigFileWithAgent, ContentDownloadsResumeAfterACut) {
  const auto& downloader = *downloader_;
  const auto& item = *item_;
  const auto& phoneFolder = phoneFolder_;
  const auto& destination = destination_;
  const auto& original = original_;

  // Cut off after the second window: the partial and its entity tag stay for the next call.
  std::stop_source cut;
  EXPECT_THROW(downloader.withStopToken(cut.get_token())
                   .downloadContent(item, phoneFolder.path(), 2, true,
                                    [&](std::int64_t received, std::int64_t) {
                                      if (received >= (2 << 20)) cut.request_stop();
                                    }),
               std::exception);
  EXPECT_EQ(std::filesystem::file_size(destination.string() + ".part"), std::uintmax_t(2 << 20));
  EXPECT_TRUE(std::filesystem::exists(destination.string() + ".part.meta"));

  std::vector<std::int64_t> resumedFrom;
  downloader.downloadContent(item, phoneFolder.path(), 3, true, [&](std::int64_t received, std::int64_t) {
    resumedFrom.push_back(received);
  });
  ASSERT_FALSE(resumedFrom.empty());
  // The first report falls inside the window after the cut (a transfer from byte 0 would report
  // less than 1 MiB first).
  EXPECT_GT(resumedFrom.front(), 2 << 20);
  EXPECT_LE(resumedFrom.front(), 3 << 20);
  EXPECT_TRUE(WholeFile::read(destination) == original);
  EXPECT_FALSE(std::filesystem::exists(destination.string() + ".part"));
}

TEST_F(DirectLanBigFileWithAgent, ContentDownloadsRestartOnceWhenTheFileChanges) {
  const auto& downloader = *downloader_;
  const auto& item = *item_;
  const auto& phoneFolder = phoneFolder_;
  const auto& destination = destination_;
  auto& agent = *agent_;
  ASSERT_TRUE(servesTheTagOfTheFileOnDisk()) << lastTag_;

  // The file is rewritten on the Mac while the phone holds the first windows of the old one.
  const auto rewritten = patterned(6 << 20, 'k');
  std::filesystem::remove(destination);
  std::vector<std::int64_t> progress;
  bool rewrote = false;
  downloader.downloadContent(item, phoneFolder.path(), 4, false, [&](std::int64_t received, std::int64_t) {
    progress.push_back(received);
    if (received == (2 << 20) && !rewrote) {
      rewrote = true;
      agent.home().write("Served/big.bin.new", rewritten);
      std::filesystem::rename(agent.home() / "Served/big.bin.new", agent.home() / "Served/big.bin");
      // The next window must meet the new file's tag, not one the agent has yet to replace.
      EXPECT_TRUE(servesTheTagOfTheFileOnDisk()) << lastTag_;
    }
  });
  ASSERT_TRUE(rewrote);
  // Its first windows came from the old file: only a transfer started again from byte 0 gives this.
  EXPECT_TRUE(WholeFile::read(destination) == rewritten);
  const auto rewind = std::find(progress.begin(), progress.end(), std::int64_t(2 << 20));
  ASSERT_NE(rewind, progress.end());
  EXPECT_NE(std::find_if(rewind, progress.end(), [](std::int64_t received) { return received <= (1 << 20); }),
            progress.end());
  EXPECT_EQ(progress.back(), std::int64_t(6 << 20));
}

}  // namespace direct_lan_snapshot_folder_with_agent_test
}  // namespace kestrova
