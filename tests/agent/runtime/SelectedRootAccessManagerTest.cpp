#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/SelectedRootAccessManager.h"
#include "platform/encoding/Base64.h"
#include "platform/files/RootDirectories.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace selected_root_access_manager_test {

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

std::shared_ptr<AgentRootBookmarks> systemBookmarks() { return AgentRootBookmarks::system(); }

TEST(SelectedRootAccessManager, EachBookmarkOutcomeGivesItsStatus) {
  const auto bookmarks = std::make_shared<TableBookmarks>();
  bookmarks->outcomes = {
      {"fresh", {"/srv/fresh"}},        {"stale", {"/srv/stale", true}},  {"broken", {""}},
      {"refused", {"/srv/refused"}},    {"refused-stale", {"/srv/refused-stale", true}},
  };
  bookmarks->refusedPaths = {"/srv/refused", "/srv/refused-stale"};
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
  const auto bookmarks = std::make_shared<TableBookmarks>();
  bookmarks->outcomes = {{"a", {"/srv/photos"}}, {"b", {"/srv/photos/"}}, {"c", {"/srv/docs"}}};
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
  EXPECT_EQ(bookmarks->accessStarted, (std::vector<std::string>{"/srv/photos", "/srv/docs"}));
  EXPECT_TRUE(manager.statuses()[1].securityScopedAccessActive);
}

// A folder given by path alone is pinned when first served. Swapping it, or a folder on its way,
// for a link later (to /etc, say) must not make the agent serve what the link leads to; a real
// folder put back is served, and a path given as a link follows it however its owner makes it again.
TEST(SelectedRootAccessManager, APlainPathNeverFollowsALinkPutWhereAFolderWasAfterItWasFirstServed) {
  namespace fs = std::filesystem;
  testing::TemporaryFolder home;
  const std::string served = (home / "served").string(), linked = (home / "linked").string();
  const fs::path target = home / "target";
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directory(served);
  fs::create_directory(target);
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(target, linked);
  // A new link made beside the old one and moved over it, as `ln -sfn` does.
  const auto relink = [&](const fs::path& to) {
    fs::create_directory_symlink(to, home / "relinked");
    fs::rename(home / "relinked", linked);
  };

  std::vector<std::string> loggedKeys;
  std::string lastLine;
  RootDirectories roots;
  SelectedRootAccessManager manager(
      systemBookmarks(),
      [&](const std::string& line, std::string_view key) {
        loggedKeys.emplace_back(key);
        lastLine = line;
      },
      roots);
  const std::vector<SelectedRootEntry> entries = {{served, std::nullopt}, {linked, std::nullopt}};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expectedServed;
    std::vector<std::string> expectedKeys;
  };
  const Step steps[] = {
      {"first served: a folder and a link are pinned", [] {}, {served, linked}, {}},
      {"the folder swapped for a link to /etc", [&] {
         fs::remove(served);
         fs::create_directory_symlink("/etc", served);
       },
       {linked}, {"root-symlink-refused"}},
      {"a folder again, another one", [&] {
         fs::remove(served);
         fs::create_directory(served);
       },
       {served, linked}, {"root-folder-replaced"}},
      {"the pinned link, its folder re-created", [&] {
         fs::remove(target);
         fs::create_directory(target);
       },
       {served, linked}, {"root-folder-replaced"}},
      {"the pinned link's folder moved away: still served", [&] { fs::rename(target, home / "away"); },
       {served, linked}, {}},
      {"and moved back", [&] { fs::rename(home / "away", target); }, {served, linked}, {}},
      {"the link made anew, to the same folder", [&] { relink(target); }, {served, linked}, {}},
      {"the link pointed elsewhere by its owner", [&] { relink(elsewhere); }, {served, linked}, {"root-folder-replaced"}},
      {"the folder the link leads to swapped for a link to /etc", [&] {
         fs::rename(elsewhere, home / "elsewhere.away");
         fs::create_directory_symlink("/etc", elsewhere);
       },
       {served}, {"root-symlink-refused"}},
      {"the folder gone: still served, for the scan to find it unavailable", [&] { fs::remove(served); }, {served}, {"root-symlink-refused"}},
  };
  for (const auto& step : steps) {
    step.change();
    loggedKeys.clear();
    EXPECT_EQ(manager.activate(entries), step.expectedServed) << step.what;
    EXPECT_EQ(loggedKeys, step.expectedKeys) << step.what;
  }
  EXPECT_NE(lastLine.find((fs::canonical(home.path()) / "elsewhere").string() + " on its path"), std::string::npos)
      << lastLine;
  const auto statuses = manager.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], (SelectedRootAccessStatus{linked, false, false, false, "root_replaced_by_symlink"}));
}

// Another local user who can write in a folder on the way plants a link of its own: at a plain
// root, above one, or above a folder added by bookmark (the folder moved beside and the link
// leading to it, so that the bookmark still finds the folder it was made of). None is served, each
// time the roots are activated, and the log names the link and its owner; a link of the user's own
// in the same place is followed.
TEST(SelectedRootAccessManager, AnotherUsersLinkOnTheWayIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another owner needs lchown, which needs root";
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* given;    // the served folder's path below the home
    const char* planted;  // the name a link takes the place of, below the home
    bool bookmarked;
  };
  const Case cases[] = {
      {"a plain root itself", "common/R", "common/R", false},
      {"a plain root's parent", "common/P/R", "common/P", false},
      {"a bookmarked root's parent", "common/P/R", "common/P", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TemporaryFolder folder;
    const fs::path home = fs::canonical(folder.path());
    const std::string given = (home / c.given).string();
    const fs::path planted = home / c.planted;
    folder.folder(c.given);
    std::vector<std::string> lines;
    RootDirectories roots;
    SelectedRootAccessManager manager(
        systemBookmarks(), [&](const std::string& line, std::string_view) { lines.push_back(line); }, roots);
    const std::vector<SelectedRootEntry> entries = {
        c.bookmarked ? SelectedRootEntry{given, Base64::encode(AgentRootBookmarks::system()->create(given))}
                     : SelectedRootEntry{given, std::nullopt}};
    // The planted link leads where the folder was moved: the same folder, reached another way.
    const auto plant = [&](uid_t owner) {
      if (fs::is_directory(fs::symlink_status(planted))) fs::rename(planted, home / "moved");
      fs::create_directory_symlink(home / "moved", home / "planted.new");
      ASSERT_EQ(::lchown((home / "planted.new").c_str(), owner, owner), 0);
      fs::rename(home / "planted.new", planted);
    };

    plant(65534);
    const std::string where = planted.string() == given ? "root " + given + " is "
                                                        : "root " + given + ": " + planted.string() + " on its path is ";
    const std::string told = where +
                             "a symbolic link owned by another user (uid 65534), neither this agent's user nor root; "
                             "not following it";
    for (int activation = 0; activation < 2; ++activation) {
      lines.clear();
      EXPECT_TRUE(manager.activate(entries).empty()) << "served through another user's link";
      EXPECT_EQ(lines, std::vector<std::string>{told});
      ASSERT_EQ(manager.statuses().size(), 1u);
      EXPECT_EQ(manager.statuses()[0].error, "root_replaced_by_symlink");
    }

    plant(::geteuid());
    EXPECT_EQ(manager.activate(entries), std::vector<std::string>{given}) << "the user's own link was not followed";
  }
}

// A folder added by bookmark that is now another folder (its link pointed elsewhere, a new folder
// made in its place) stays refused, as it must; the log names it once, with what to do, however
// often the roots are activated, and again only once it went stale anew after being fine.
TEST(SelectedRootAccessManager, AStaleBookmarkIsToldOnceUntilItIsFineAgain) {
  const auto bookmarks = std::make_shared<TableBookmarks>();
  bookmarks->outcomes = {{"pictures", {"/home/ana/Pictures"}}, {"documents", {"/home/ana/Documents", true}}};
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  SelectedRootAccessManager manager(bookmarks, [&](const std::string& line, std::string_view key) {
    lines.push_back(line);
    keys.emplace_back(key);
  });
  const std::vector<SelectedRootEntry> entries = {bookmarked("/home/ana/Pictures", "pictures"),
                                                  bookmarked("/home/ana/Documents", "documents")};
  const auto told = [](const std::string& path) {
    return "root " + path +
           ": the folder there is not the one that was added (it was moved or replaced, or a symbolic link on its path "
           "now leads elsewhere); not serving it. Add it again (Add Folder… in the tray's Settings, or "
           "--authorize-root --authorize-root-path " + path + ") to serve the folder there now";
  };
  struct Step {
    const char* what;
    bool picturesStale;
    std::vector<std::string> expectedLines;
  };
  const Step steps[] = {
      {"fine; another folder stale", false, {told("/home/ana/Documents")}},
      {"pictures stale", true, {told("/home/ana/Pictures")}},
      {"still stale", true, {}},
      {"still stale, a tick later", true, {}},
      {"fine again", false, {}},
      {"stale again", true, {told("/home/ana/Pictures")}},
  };
  for (const auto& step : steps) {
    bookmarks->outcomes["pictures"].stale = step.picturesStale;
    lines.clear();
    const std::vector<std::string> served = manager.activate(entries);
    EXPECT_EQ(lines, step.expectedLines) << step.what;
    EXPECT_EQ(served, step.picturesStale ? std::vector<std::string>{} : std::vector<std::string>{"/home/ana/Pictures"})
        << step.what;
  }
  // Each folder under a key of its own: the log's limiter must not swallow one for the other.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 2u);
}

// Bookmarks of folders whose disk stops answering: resolving waits while `hanging` is set.
class HangingBookmarks final : public AgentRootBookmarks {
 public:
  std::atomic<bool> hanging{false};
  std::atomic<int> waiting{0};

  Bytes create(const std::string& folderPath) override { return bytesOf(folderPath); }
  Resolution resolve(ByteView bookmark) override {
    ++waiting;
    while (hanging) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --waiting;
    return Resolution{textOf(bookmark), false};
  }
  bool startAccessing(const std::string&) override { return true; }
};

// A bookmarked folder whose disk stops answering holds no activation (the run loop's): the folders
// served before are served on as they were, and one first met while its disk hangs is served once
// the disk answers.
TEST(SelectedRootAccessManager, ABookmarkWhoseDiskDoesNotAnswerHoldsNoActivation) {
  const auto bookmarks = std::make_shared<HangingBookmarks>();
  SelectedRootAccessManager manager(bookmarks);
  const std::vector<SelectedRootEntry> before{bookmarked("/srv/a", "/srv/a"), bookmarked("/srv/b", "/srv/b")};
  ASSERT_EQ(manager.activate(before), (std::vector<std::string>{"/srv/a", "/srv/b"}));

  bookmarks->hanging = true;
  std::vector<SelectedRootEntry> now = before;
  now.push_back(bookmarked("/srv/c", "/srv/c"));
  auto activation = std::async(std::launch::async, [&] { return manager.activate(now); });
  const bool ended = activation.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  bookmarks->hanging = false;
  ASSERT_TRUE(ended) << "the activation waited for the disk";
  EXPECT_EQ(activation.get(), (std::vector<std::string>{"/srv/a", "/srv/b"}));
  const auto statuses = manager.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], (SelectedRootAccessStatus{"/srv/a", true, true, false, std::nullopt}));
  EXPECT_EQ(statuses[2], (SelectedRootAccessStatus{"/srv/c", true, false, false, "not_answering"}));

  // The looks left on the disk end once it answers; the next activation serves every folder.
  ASSERT_TRUE(testing::eventually([&] { return bookmarks->waiting == 0; }));
  EXPECT_EQ(manager.activate(now), (std::vector<std::string>{"/srv/a", "/srv/b", "/srv/c"}));
}

// Bookmarks whose resolving waits while the test's gate is shut. Through state the test owns they
// tell whether they were destroyed with a call of theirs still under way: a look that outlived
// them, which would then go on in freed memory (the sanitizer build reports it there).
class GatedBookmarks final : public AgentRootBookmarks {
 public:
  struct Gate {
    std::atomic<bool> shut{true};
    std::atomic<int> waiting{0};
    std::atomic<bool> destroyedMidCall{false};
  };
  explicit GatedBookmarks(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~GatedBookmarks() override {
    if (callsUnderWay_ > 0) gate_->destroyedMidCall = true;
  }

  Bytes create(const std::string& folderPath) override { return bytesOf(folderPath); }
  Resolution resolve(ByteView bookmark) override {
    ++callsUnderWay_;
    ++gate_->waiting;
    while (gate_->shut) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --gate_->waiting;
    Resolution resolution{textOf(bookmark), false};
    --callsUnderWay_;
    return resolution;
  }
  bool startAccessing(const std::string&) override { return true; }

 private:
  const std::shared_ptr<Gate> gate_;
  std::atomic<int> callsUnderWay_{0};
};

// A look through a bookmark left on a disk that does not answer ends when the disk does, long after
// the activation that started it, the manager and whoever made it are gone: it holds the bookmarks
// it calls into until it ends.
TEST(SelectedRootAccessManager, ALookLeftOnAHungDiskKeepsTheBookmarksItCallsIntoPastTheManager) {
  const auto gate = std::make_shared<GatedBookmarks::Gate>();
  auto bookmarks = std::make_shared<GatedBookmarks>(gate);
  const std::weak_ptr<GatedBookmarks> watched = bookmarks;
  {
    SelectedRootAccessManager manager(bookmarks);
    bookmarks.reset();
    EXPECT_TRUE(manager.activate({bookmarked("/srv/hung", "/srv/hung")}).empty());
    ASSERT_TRUE(testing::eventually([&] { return gate->waiting == 1; }));
  }
  EXPECT_FALSE(watched.expired()) << "the look under way lost the bookmarks it is calling into";
  gate->shut = false;
  EXPECT_TRUE(testing::eventually([&] { return watched.expired(); })) << "the look never let the bookmarks go";
  EXPECT_FALSE(gate->destroyedMidCall) << "the bookmarks were destroyed while the look was calling into them";
}

}  // namespace selected_root_access_manager_test
}  // namespace kestrova
