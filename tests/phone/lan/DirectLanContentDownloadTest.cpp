#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanSnapshotFolderTestPeers.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/WholeFile.h"
#include "platform/net/URLError.h"
#include "support/StubHTTPServer.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_content_download_test {

using testing::ScriptedSnapshotMac;
using testing::TemporaryFolder;
using testing::snapshotItem;
using Error = DirectLanSnapshotDownloaderError;

std::string read(const std::filesystem::path& path) { return WholeFile::readIfExists(path).value_or("<none>"); }

ByteView bytesView(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const std::string kContent(100, 'c');

// One scripted transfer attempt: writes `bytes` of the content from the state's offset, then
// succeeds, throws, or signals a restart.
struct Attempt {
  std::int64_t bytes = 0;
  enum Outcome { done, lost, restart, forbidden } outcome = done;
};

struct ScriptedTransfer {
  std::vector<Attempt> attempts;
  std::vector<std::int64_t> offsets;  // the state's resume offset as each attempt began
  std::vector<std::chrono::nanoseconds> waits;

  DirectLanSnapshotDownloader downloader(ScriptedSnapshotMac& mac, DirectLanRetryPolicy policy) {
    return DirectLanSnapshotDownloader(
               DirectLanEndpointConfig{std::string(ScriptedSnapshotMac::base), "", NetworkTransferPolicy::onDemand(),
                                       std::nullopt, DirectLanServerTrustPolicy{}, std::nullopt},
               [&mac](const DirectLanURLRequest& request) { return mac.play(request); }, nullptr, [] { return Date(); },
               std::move(policy), [this](std::chrono::nanoseconds wait) { waits.push_back(wait); })
        .withContentTransfer([this](const std::string&, DirectLanPartialDownloadState& state, std::uint64_t, bool,
                                    const DirectLanContentProgress&) {
          if (offsets.size() >= attempts.size()) throw std::logic_error("no attempt left");
          const auto attempt = attempts[offsets.size()];
          offsets.push_back(state.resumeOffset);
          const auto start = state.resumeOffset;
          state.write(bytesView(kContent.substr(start, attempt.bytes)), start);
          switch (attempt.outcome) {
            case Attempt::done: return;
            case Attempt::lost: throw URLError(URLErrorCode::networkConnectionLost, "lost");
            case Attempt::restart: throw DirectLanContentDownloadRestart::validatorChanged();
            case Attempt::forbidden: throw Error::invalidHTTPStatus(403, "/x");
          }
        });
  }
};

TEST(DirectLanContentDownload, RetriesResumeAndRestartsOnce) {
  using A = Attempt;
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    bool allowResume;
    std::vector<std::int64_t> offsets;
    std::vector<std::chrono::nanoseconds> waits;
    std::optional<std::string> error;  // what() of the failure; nothing: the file is in place
    std::string stored = kContent;
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {"at once", {{100}}, true, {0}, {}, std::nullopt},
      {"a cut resumes after the written bytes", {{50, A::lost}, {50}}, false, {0, 50}, {nanoseconds(7)}, std::nullopt},
      {"two cuts take both pauses", {{10, A::lost}, {10, A::lost}, {80}}, true, {0, 10, 20},
       {nanoseconds(7), nanoseconds(9)}, std::nullopt},
      {"a third cut fails", {{10, A::lost}, {10, A::lost}, {10, A::lost}}, true, {0, 10, 20},
       {nanoseconds(7), nanoseconds(9)}, "lost"},
      {"a restart starts from byte 0 at once", {{40, A::restart}, {100}}, true, {0, 0}, {}, std::nullopt},
      {"restart after a retry", {{40, A::lost}, {10, A::restart}, {100}}, true, {0, 40, 0}, {nanoseconds(7)},
       std::nullopt},
      {"a second restart fails", {{40, A::restart}, {10, A::restart}}, true, {0, 0}, {},
       Error::invalidResponse().what()},
      {"an HTTP failure is not repeated", {{0, A::forbidden}}, true, {0}, {}, Error::invalidHTTPStatus(403, "/x").what()},
      {"short content refused when resuming", {{90}}, true, {0}, {}, Error::invalidResponse().what()},
      {"short content kept otherwise", {{90}}, false, {0}, {}, std::nullopt, kContent.substr(0, 90)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedSnapshotMac mac;
    ScriptedTransfer transfer{test.attempts};
    TemporaryFolder folder;
    const auto item = snapshotItem("item-1", ItemKind::file, "top", 100, "h1");
    const auto downloader = transfer.downloader(mac, {2, {7, 9}});

    if (test.error) {
      try {
        downloader.downloadContent(item, folder.path(), 4, test.allowResume);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), *test.error);
      }
      EXPECT_FALSE(std::filesystem::exists(folder / "contents/item-1.bin"));
    } else {
      EXPECT_EQ(downloader.downloadContent(item, folder.path(), 4, test.allowResume), folder / "contents/item-1.bin");
      EXPECT_EQ(read(folder / "contents/item-1.bin"), test.stored);
      EXPECT_FALSE(std::filesystem::exists(folder / "contents/item-1.bin.part"));
      EXPECT_FALSE(std::filesystem::exists(folder / "contents/item-1.bin.part.meta"));
    }
    EXPECT_EQ(transfer.offsets, test.offsets);
    EXPECT_EQ(transfer.waits, test.waits);
  }
}

TEST(DirectLanContentDownload, KeepsACompleteFileAndDropsAStalePartial) {
  ScriptedSnapshotMac mac;
  TemporaryFolder folder;
  auto item = snapshotItem("item-1", ItemKind::file, "top", 100, "h1");
  ProviderSnapshot snapshot;
  snapshot.items = {item};
  snapshot.write(folder.path());
  folder.write("contents/item-1.bin", kContent);
  folder.write("contents/item-1.bin.part", "stale");
  folder.write("contents/item-1.bin.part.meta", "{}");
  ScriptedTransfer transfer;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;

  transfer.downloader(mac, {}).downloadContent(item, folder.path(), 1, true, [&](std::int64_t done, std::int64_t total) {
    reports.emplace_back(done, total);
  });

  EXPECT_TRUE(transfer.offsets.empty());
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 100}}));
  EXPECT_FALSE(std::filesystem::exists(folder / "contents/item-1.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(folder / "contents/item-1.bin.part.meta"));
  const auto stored = ProviderSnapshot::load(folder.path()).items.front();
  EXPECT_EQ(stored.cachedContentPath, "contents/item-1.bin");
  EXPECT_EQ(stored.syncState, SyncState::materialized);

  // Without resuming, a partial of an earlier call is not continued and the file is replaced.
  folder.write("contents/item-1.bin.part", "stale");
  ScriptedTransfer fresh{{{100}}};
  fresh.downloader(mac, {}).downloadContent(item, folder.path(), 1, false);
  EXPECT_EQ(fresh.offsets, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(read(folder / "contents/item-1.bin"), kContent);
}

TEST(DirectLanContentDownload, RefusesItemsWithoutAPlaceOfTheirOwn) {
  ScriptedSnapshotMac mac;
  TemporaryFolder folder;
  auto tombstone = snapshotItem("t", ItemKind::file, "top", 3);
  tombstone.deletedAt = dates::fromWholeSeconds(1'700'000'100);
  for (const auto& item : {snapshotItem("d", ItemKind::folder, "top"), snapshotItem("p", ItemKind::package, "top"), tombstone}) {
    EXPECT_THROW(mac.downloader().downloadContent(item, folder.path(), 1, false), Error);
  }
  EXPECT_THROW(mac.downloader().downloadContent(snapshotItem("a\\b", ItemKind::file, "top", 3), folder.path(), 1, false),
               ProviderSnapshotExportError);

  // The Mac's cached path is not where the phone writes.
  auto pointed = snapshotItem("own", ItemKind::file, "top", 5);
  pointed.cachedContentPath = "provider-snapshot.json";
  mac.contents["own"] = "bytes";
  ProviderSnapshot{}.write(folder.path());
  const auto document = read(folder / "provider-snapshot.json");
  EXPECT_EQ(mac.downloader().downloadContent(pointed, folder.path(), 1, false), folder / "contents/own.bin");
  EXPECT_EQ(read(folder / "contents/own.bin"), "bytes");
  EXPECT_EQ(read(folder / "provider-snapshot.json"), document);  // no item "own" in it: unchanged

  // Nor through a symbolic link in place of the contents folder.
  TemporaryFolder elsewhere;
  std::filesystem::remove_all(folder / "contents");
  std::filesystem::create_directory_symlink(elsewhere.path(), folder / "contents");
  EXPECT_THROW(mac.downloader().downloadContent(pointed, folder.path(), 1, false), std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(mac.paths().size() == 1u);
}

TEST(DirectLanContentDownload, ResumesOverHTTPWithRangeAndIfRange) {
  ScriptedSnapshotMac mac;
  mac.contents["item-1"] = kContent;
  TemporaryFolder folder;
  const auto item = snapshotItem("item-1", ItemKind::file, "top", 100, "h1");
  const auto downloader = mac.downloader();

  EXPECT_THROW(downloader.preparePartialContentForResume(item, folder.path(), 100, 1), Error);
  EXPECT_THROW(downloader.preparePartialContentForResume(item, folder.path(), 0, 1), Error);
  EXPECT_TRUE(mac.requests.empty());
  EXPECT_EQ(downloader.preparePartialContentForResume(item, folder.path(), 10, 1), folder / "contents/item-1.bin.part");
  EXPECT_EQ(mac.requests.back().value("Range"), "bytes=0-9");
  EXPECT_EQ(read(folder / "contents/item-1.bin.part"), kContent.substr(0, 10));

  downloader.downloadContent(item, folder.path(), 2, true);
  EXPECT_EQ(mac.requests.back().value("Range"), "bytes=10-");
  EXPECT_EQ(mac.requests.back().value("If-Range"), std::nullopt);
  EXPECT_EQ(read(folder / "contents/item-1.bin"), kContent);

  // A partial whose entity tag the Mac no longer has: the whole new content comes back.
  folder.write("contents/item-1.bin.part", kContent.substr(0, 30));
  folder.write("contents/item-1.bin.part.meta", R"({"version":2,"itemID":"item-1","versionTag":"h1","etag":"\"old\""})");
  std::filesystem::remove(folder / "contents/item-1.bin");
  mac.contents["item-1"] = std::string(100, 'n');
  downloader.downloadContent(item, folder.path(), 3, true);
  EXPECT_EQ(mac.requests.back().value("If-Range"), "\"old\"");
  EXPECT_EQ(read(folder / "contents/item-1.bin"), std::string(100, 'n'));

  // The Mac's file shrank below the partial: 416, then once more from byte 0.
  folder.write("contents/item-1.bin.part", kContent.substr(0, 60));
  std::filesystem::remove(folder / "contents/item-1.bin.part.meta");
  std::filesystem::remove(folder / "contents/item-1.bin");
  mac.contents["item-1"] = std::string(50, 's');
  auto shrunk = item;
  shrunk.size = 0;  // unknown size: the partial is adopted whatever its length
  const auto before = mac.requests.size();
  downloader.downloadContent(shrunk, folder.path(), 4, true);
  EXPECT_EQ(mac.requests.size(), before + 2);
  EXPECT_EQ(mac.requests.back().value("Range"), std::nullopt);
  EXPECT_EQ(read(folder / "contents/item-1.bin"), std::string(50, 's'));

  // An empty file is stored empty.
  mac.contents["empty"] = "";
  const auto empty = snapshotItem("empty", ItemKind::file, "top", 0, "h0");
  const auto emptyBefore = mac.requests.size();
  downloader.downloadContent(empty, folder.path(), 5, false);
  EXPECT_EQ(mac.requests.size(), emptyBefore + 1);
  EXPECT_EQ(read(folder / "contents/empty.bin"), "");

}

// A downloader given the standard data loader writes contents as they arrive; one given a loader of
// its own gets each answer whole from that loader.
TEST(DirectLanContentDownload, TheStandardLoaderStreamsAndAnInjectedOneAnswersWhole) {
  const std::string content(4 << 20, 's');
  testing::StubHTTPServer server(
      [&](const auto&) { return testing::StubHTTPServer::Answer{200, content, "application/octet-stream"}; });
  const DirectLanEndpointConfig config{server.url(""), "", NetworkTransferPolicy::onDemand(), std::nullopt,
                                       DirectLanServerTrustPolicy{}, std::nullopt};
  const auto standard = DirectLanSnapshotDownloader::standardDataLoader(config);
  int injectedCalls = 0;
  struct Case {
    const char* name;
    DirectLanDataLoader loader;
    bool streams;
  };
  const Case cases[] = {
      {"standard", standard, true},
      {"injected", [&](const DirectLanURLRequest& request) { ++injectedCalls; return standard(request); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder folder;
    int reportsPartWay = 0;
    DirectLanSnapshotDownloader(config, test.loader, nullptr, [] { return Date(); })
        .downloadContent(snapshotItem("item-1", ItemKind::file, "top", std::int64_t(content.size())), folder.path(), 1,
                         false, [&](std::int64_t received, std::int64_t total) {
                           if (received > 0 && received < total) ++reportsPartWay;
                         });
    EXPECT_EQ(reportsPartWay > 0, test.streams) << reportsPartWay;
    EXPECT_TRUE(read(folder / "contents/item-1.bin") == content);
  }
  EXPECT_EQ(injectedCalls, 1);
}

}  // namespace direct_lan_content_download_test
}  // namespace kestrova
