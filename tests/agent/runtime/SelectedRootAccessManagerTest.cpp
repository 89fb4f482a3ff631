#include <gtest/gtest.h>

#include <map>

#include "agent/runtime/SelectedRootAccessManager.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

// Bookmarks whose bytes are a key into a table of outcomes.
class TableBookmarks final : public AgentRootBookmarks {
 public:
  struct Outcome {
    std::string path;  // empty: resolution fails
    bool stale = false;
  };
  std::map<std::string, Outcome> outcomes;
  std::set<std::string> refusedPaths;
  std::vector<std::string> accessStarted;

  Bytes create(const std::string& folderPath) override { return bytesOf(folderPath); }
  Resolution resolve(ByteView bookmark) override {
    const Outcome& outcome = outcomes.at(textOf(bookmark));
    if (outcome.path.empty()) throw std::runtime_error("volume not mounted");
    return Resolution{outcome.path, outcome.stale};
  }
  bool startAccessing(const std::string& folderPath) override {
    accessStarted.push_back(folderPath);
    return !refusedPaths.contains(folderPath);
  }
};

SelectedRootEntry bookmarked(std::string path, std::string key) {
  return SelectedRootEntry{std::move(path), Base64::encode(bytesOf(key))};
}

TEST(SelectedRootAccessManager, EachBookmarkOutcomeGivesItsStatus) {
  TableBookmarks bookmarks;
  bookmarks.outcomes = {
      {"fresh", {"/srv/fresh"}},        {"stale", {"/srv/stale", true}},  {"broken", {""}},
      {"refused", {"/srv/refused"}},    {"refused-stale", {"/srv/refused-stale", true}},
  };
  bookmarks.refusedPaths = {"/srv/refused", "/srv/refused-stale"};
  SelectedRootAccessManager manager(bookmarks);

  const std::vector<std::string> served = manager.activate({
      SelectedRootEntry{"/home/ana/plain/", std::nullopt},
      SelectedRootEntry{"/home/ana/empty-bookmark", ""},
      SelectedRootEntry{"/srv/bad", "not base64!"},
      bookmarked("/srv/was-broken", "broken"),
      bookmarked("/old/fresh", "fresh"),
      bookmarked("/old/stale", "stale"),
      bookmarked("/old/refused", "refused"),
      bookmarked("/old/refused-stale", "refused-stale"),
  });

  EXPECT_EQ(served, (std::vector<std::string>{"/home/ana/plain", "/home/ana/empty-bookmark", "/srv/fresh"}));
  const std::vector<SelectedRootAccessStatus> expected = {
      {"/home/ana/plain", false, false, false, std::nullopt},
      {"/home/ana/empty-bookmark", false, false, false, std::nullopt},
      {"/srv/bad", true, false, false, "invalid_bookmark_base64"},
      {"/srv/was-broken", true, false, false, "bookmark_resolution_failed: volume not mounted"},
      {"/srv/fresh", true, true, false, std::nullopt},
      {"/srv/stale", true, true, true, "bookmark_stale"},
      {"/srv/refused", true, false, false, "security_scope_inactive"},
      {"/srv/refused-stale", true, false, true, "bookmark_stale"},
  };
  EXPECT_EQ(manager.statuses(), expected);
}

TEST(SelectedRootAccessManager, TheFirstEntryForAFolderWinsAndAccessStartsOnce) {
  TableBookmarks bookmarks;
  bookmarks.outcomes = {{"a", {"/srv/photos"}}, {"b", {"/srv/photos/"}}, {"c", {"/srv/docs"}}};
  SelectedRootAccessManager manager(bookmarks);

  const std::vector<SelectedRootEntry> entries = {
      SelectedRootEntry{"/srv/docs/./", std::nullopt},  // command-line folder: wins over the bookmark below
      bookmarked("/srv/photos", "a"),
      bookmarked("/elsewhere", "b"),
      bookmarked("/srv/docs", "c"),
  };
  EXPECT_EQ(manager.activate(entries), (std::vector<std::string>{"/srv/docs", "/srv/photos"}));
  EXPECT_EQ(manager.statuses().size(), 2u);
  EXPECT_FALSE(manager.statuses()[0].securityScopedBookmarkProvided);

  manager.activate(entries);  // held paths are not started again
  EXPECT_EQ(bookmarks.accessStarted, (std::vector<std::string>{"/srv/photos", "/srv/docs"}));
  EXPECT_TRUE(manager.statuses()[1].securityScopedAccessActive);
}

}  // namespace
}  // namespace kestrova
