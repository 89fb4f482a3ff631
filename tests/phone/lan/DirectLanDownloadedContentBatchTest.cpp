#include "phone/lan/DirectLanDownloadedContentBatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/WholeFile.h"
#include "platform/json/JsonError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_downloaded_content_batch_test {

using testing::TemporaryFolder;
using Entry = DirectLanDownloadedContentBatch::Entry;
using namespace std::chrono_literals;

ProviderItemSnapshot file(const std::string& id, std::int64_t size = 4, std::optional<std::string> hash = "h1") {
  return ProviderItemSnapshot{ItemID(id), ItemID("top"), RootID("r"), id, ItemKind::file, size,
                              dates::fromWholeSeconds(1'700'000'000), std::move(hash), std::nullopt, SyncGeneration(1),
                              std::nullopt, SyncState::pendingDownload};
}

ProviderItemSnapshot downloaded(ProviderItemSnapshot item) {
  item.cachedContentPath = "contents/" + item.itemID.rawValue() + ".bin";
  return item;
}

struct Folder {
  TemporaryFolder temporary;
  ProviderSnapshot snapshot;
  FakeClock clock{FakeClock::Waits::advanceTheClock};

  explicit Folder(std::vector<ProviderItemSnapshot> items) {
    snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
    snapshot.items = std::move(items);
    snapshot.write(path());
  }
  const std::filesystem::path& path() const { return temporary.path(); }
  std::string journal() const {
    return WholeFile::readIfExists(temporary / "downloaded-contents.journal").value_or("<none>");
  }
  ProviderItemSnapshot stored(const std::string& id) const { return *ProviderSnapshot::load(path()).item(ItemID(id)); }
};

TEST(DirectLanDownloadedContentBatch, JournalsEveryRecordAndFlushesByCountOrTime) {
  Folder folder({file("a"), file("b"), file("c")});
  DirectLanDownloadedContentBatch batch(folder.path(), 3, folder.clock);

  batch.record(file("a"));  // nothing downloaded: no path, nothing recorded
  EXPECT_EQ(folder.journal(), "<none>");

  batch.record(downloaded(file("a")));
  batch.record(downloaded(file("a")));
  EXPECT_EQ(folder.journal(),
            "{\"cachedContentPath\":\"contents/a.bin\",\"contentVersion\":\"h1\",\"itemID\":\"a\",\"size\":4}\n"
            "{\"cachedContentPath\":\"contents/a.bin\",\"contentVersion\":\"h1\",\"itemID\":\"a\",\"size\":4}\n");
  EXPECT_EQ(batch.pendingCount(), 1u);
  EXPECT_EQ(folder.stored("a").syncState, SyncState::pendingDownload);

  folder.clock.advance(3s);
  batch.record(downloaded(file("b")));  // 3 s since the last flush
  EXPECT_EQ(batch.pendingCount(), 0u);
  EXPECT_EQ(folder.journal(), "<none>");
  EXPECT_EQ(folder.stored("a").cachedContentPath, "contents/a.bin");
  EXPECT_EQ(folder.stored("b").syncState, SyncState::materialized);

  DirectLanDownloadedContentBatch single(folder.path(), 0, folder.clock);  // below 1 counts as 1
  single.record(downloaded(file("c")));
  EXPECT_EQ(single.pendingCount(), 0u);
  EXPECT_EQ(folder.stored("c").syncState, SyncState::materialized);
}

TEST(DirectLanDownloadedContentBatch, FlushAppliesOnlyRecordsOfTheCurrentVersion) {
  Folder folder({file("a"), file("changed", 4, "h2"), file("weak", 4, std::nullopt)});
  const auto before = WholeFile::read(folder.temporary / "provider-snapshot.json");
  DirectLanDownloadedContentBatch batch(folder.path(), 100, folder.clock);
  batch.record(downloaded(file("changed")));  // recorded at h1; the folder's item is at h2 now
  batch.record(downloaded(file("missing")));
  batch.flush();
  EXPECT_EQ(WholeFile::read(folder.temporary / "provider-snapshot.json"), before);  // nothing matched: not rewritten
  EXPECT_EQ(folder.journal(), "<none>");

  batch.record(downloaded(file("weak", 4, std::nullopt)));
  batch.flush();
  EXPECT_EQ(folder.stored("weak").syncState, SyncState::materialized);
}

TEST(DirectLanDownloadedContentBatch, AFailedFlushKeepsRecordsAndJournal) {
  Folder folder({file("a")});
  DirectLanDownloadedContentBatch batch(folder.path(), 100, folder.clock);
  batch.record(downloaded(file("a")));
  folder.temporary.write("provider-snapshot.json", "{broken");
  EXPECT_THROW(batch.flush(), JsonError);
  EXPECT_EQ(batch.pendingCount(), 1u);
  EXPECT_NE(folder.journal(), "<none>");

  std::filesystem::remove(folder.temporary / "provider-snapshot.json");
  batch.flush();  // no snapshot: the records are dropped with the journal
  EXPECT_EQ(batch.pendingCount(), 0u);
  EXPECT_EQ(folder.journal(), "<none>");
}

TEST(DirectLanDownloadedContentBatch, AdoptsOnlyJournaledFilesThatStillHoldTheContent) {
  auto tombstone = file("dead");
  tombstone.deletedAt = dates::fromWholeSeconds(1'700'000'100);
  auto folderItem = file("dir");
  folderItem.kind = ItemKind::folder;
  auto done = downloaded(file("done"));
  done.syncState = SyncState::materialized;
  Folder folder({file("good"), file("later"), file("short"), file("nofile"), file("versionless", 4, std::nullopt),
                 file("stale", 4, "h2"), file("abs"), file("up"), file("empty"), file("other"), file("link"),
                 tombstone, folderItem, done});
  for (const char* id : {"good", "later", "abs", "up", "empty", "other", "dead", "dir", "done", "stale", "versionless"}) {
    folder.temporary.write(std::string("contents/") + id + ".bin", "1234");
  }
  folder.temporary.write("contents/short.bin", "12");
  std::filesystem::create_symlink(folder.temporary / "contents/good.bin", folder.temporary / "contents/link.bin");

  std::string journal;
  const auto line = [&](const std::string& id, const std::string& path, const std::string& version = "\"h1\"",
                        int size = 4) {
    journal += "{\"cachedContentPath\":\"" + path + "\",\"contentVersion\":" + version + ",\"itemID\":\"" + id +
               "\",\"size\":" + std::to_string(size) + "}\n";
  };
  const auto own = [](const std::string& id) { return "contents/" + id + ".bin"; };
  line("good", own("good"));
  line("later", "contents/good.bin");  // another item's file
  line("later", own("later"));         // the later line wins
  line("short", own("short"));
  line("nofile", own("nofile"));
  line("versionless", own("versionless"), "null");
  line("stale", own("stale"));
  line("abs", (folder.temporary / "contents/abs.bin").string());
  line("up", "contents/../contents/up.bin");
  line("empty", "");
  line("other", "provider-snapshot.json");
  line("link", own("link"));
  line("dead", own("dead"));
  line("dir", own("dir"));
  line("done", own("done"));
  line("good", own("good"), "\"h1\"", 5);  // wrong size: skipped, the earlier line stands
  line("", "contents/.bin");
  journal += "\n{\"cachedContentPath\":\"contents/x.bin\",\"item";  // cut by a crash
  folder.temporary.write("downloaded-contents.journal", journal);

  EXPECT_EQ(DirectLanDownloadedContentBatch::readJournal(folder.path()).size(), 17u);
  DirectLanDownloadedContentBatch batch(folder.path(), 100, folder.clock);
  batch.adoptJournaledContent(ProviderSnapshot::load(folder.path()));

  std::vector<std::string> adopted;
  for (const auto& item : folder.snapshot.items) {
    if (batch.hasPending(item.itemID.rawValue())) adopted.push_back(item.itemID.rawValue());
  }
  EXPECT_EQ(adopted, (std::vector<std::string>{"good", "later"}));
  batch.flush();
  EXPECT_EQ(folder.stored("later").cachedContentPath, "contents/later.bin");
  EXPECT_EQ(folder.journal(), "<none>");
}

TEST(DirectLanDownloadedContentBatch, ReadsNothingWithoutAJournal) {
  TemporaryFolder folder;
  EXPECT_TRUE(DirectLanDownloadedContentBatch::readJournal(folder.path()).empty());
  folder.write("downloaded-contents.journal", "\n\n");
  EXPECT_TRUE(DirectLanDownloadedContentBatch::readJournal(folder.path()).empty());
}

}  // namespace direct_lan_downloaded_content_batch_test
}  // namespace kestrova
