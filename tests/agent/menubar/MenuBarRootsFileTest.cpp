// The tray's edits of roots.json: one entry per folder, newest first, older entry forms rewritten,
// and nothing touched when an addition is refused.

#include <gtest/gtest.h>

#include "agent/menubar/MenuBarRootsFile.h"
#include "platform/encoding/Base64.h"
#include "platform/files/FolderBookmark.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace menu_bar_roots_file_test {

using testing::TemporaryFolder;

std::vector<SelectedRootEntry> readBack(const std::filesystem::path& file) { return SelectedRoots::read(file).roots; }

Bytes fixedBookmark(const std::filesystem::path&) { return bytesOf("bookmark"); }

TEST(MenuBarRootsFile, InsertingPutsOneEntryPerFolderFirst) {
  const Bytes existing = bytesOf(R"({"roots":[
      {"path":"/srv/a"},
      "/srv/b",
      {"path":"/srv/c/","bookmarkDataBase64":"b2xk"},
      {"path":"/srv/x/../a/"}]})");
  const Bytes written = MenuBarRootsFile::inserting({"/srv/./c/../a", "bmV3"}, existing);
  const auto roots = Json::decode<SelectedRoots>(viewOf(written), JsonFormat{}).roots;
  const std::vector<SelectedRootEntry> expected = {
      {"/srv/a", "bmV3"},  // both earlier spellings of /srv/a gave way; the path is stored standardized
      {"/srv/b", std::nullopt},
      {"/srv/c/", "b2xk"},  // the older bookmark key, rewritten under the current one; path unchanged
  };
  EXPECT_EQ(roots, expected);
  const std::string text = textOf(written);
  EXPECT_EQ(text.find("\"bookmarkDataBase64\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"roots\" : ["), std::string::npos) << text;  // pretty, like the agent's own writes

  for (const std::optional<Bytes>& empty : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
    const auto single = Json::decode<SelectedRoots>(viewOf(MenuBarRootsFile::inserting({"/srv/new/"}, empty)), JsonFormat{});
    EXPECT_EQ(single.roots, (std::vector<SelectedRootEntry>{{"/srv/new", std::nullopt}}));
  }
  EXPECT_THROW(MenuBarRootsFile::inserting({"/srv/a"}, bytesOf("{\"folders\":[]}")), JsonError);
}

TEST(MenuBarRootsFile, RemovingDropsEveryEntryOfTheFolderAndConvertsTheRest) {
  const Bytes existing = bytesOf(R"({"roots":["/srv/a",{"path":"/srv/b","bookmarkDataBase64":"b2xk"},{"path":"/srv/a/"}]})");
  const auto removed = Json::decode<SelectedRoots>(viewOf(MenuBarRootsFile::removing("/srv/x/../a", existing)), JsonFormat{});
  EXPECT_EQ(removed.roots, (std::vector<SelectedRootEntry>{{"/srv/b", "b2xk"}}));

  const std::string untouched = textOf(MenuBarRootsFile::removing("/srv/none", existing));
  EXPECT_EQ(untouched.find("\"bookmarkDataBase64\""), std::string::npos) << untouched;
  EXPECT_EQ(Json::decode<SelectedRoots>(untouched, JsonFormat{}).roots.size(), 3u);
}

TEST(MenuBarRootsFile, AddChecksTheFolderBookmarksItAndReplacesTheFile) {
  TemporaryFolder home;
  const auto rootsFile = home / "support" / "nested" / "roots.json";  // its folder does not exist yet
  const auto photos = home.folder("Photos");
  home.folder("Other");

  const SelectedRootEntry added = MenuBarRootsFile::add(home / "Other" / ".." / "Photos", rootsFile);
  EXPECT_EQ(added.path, photos.string());
  ASSERT_TRUE(added.securityScopedBookmarkDataBase64);
  const auto bookmark = Base64::decode(*added.securityScopedBookmarkDataBase64);
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(FolderBookmark::resolve(*bookmark).path, photos.string());  // what the agent will resolve
  EXPECT_EQ(readBack(rootsFile), (std::vector<SelectedRootEntry>{added}));

  // A second folder goes first; adding the first again moves it back to the front with its new bookmark.
  MenuBarRootsFile::add(home / "Other", rootsFile, fixedBookmark);
  MenuBarRootsFile::add(photos.string() + "/", rootsFile, fixedBookmark);
  const std::vector<SelectedRootEntry> expected = {{photos.string(), "Ym9va21hcms="},
                                                   {(home / "Other").string(), "Ym9va21hcms="}};
  EXPECT_EQ(readBack(rootsFile), expected);

  MenuBarRootsFile::remove((home / "Other").string() + "/", rootsFile);
  EXPECT_EQ(readBack(rootsFile), (std::vector<SelectedRootEntry>{expected[0]}));
}

TEST(MenuBarRootsFile, ARefusedAdditionLeavesEverythingAsItWas) {
  TemporaryFolder home;
  const auto rootsFile = home.write("roots.json", R"({"roots":["/srv/a"]})");
  const auto file = home.write("notes.txt", "text");
  int bookmarksMade = 0;
  const auto countingBookmark = [&](const std::filesystem::path&) {
    ++bookmarksMade;
    return Bytes{1};
  };

  for (const auto& refused : {file, home / "missing"}) {
    try {
      MenuBarRootsFile::add(refused.string() + "/../" + refused.filename().string(), rootsFile, countingBookmark);
      ADD_FAILURE() << refused << " was added";
    } catch (const MenuBarRootsFile::EditError& error) {
      EXPECT_EQ(error, MenuBarRootsFile::EditError::notADirectory(refused.string()));
    }
  }
  EXPECT_EQ(bookmarksMade, 0);
  EXPECT_EQ(WholeFile::read(rootsFile), R"({"roots":["/srv/a"]})");

  // A failing bookmark and an unreadable document stop before the write, too.
  EXPECT_THROW(MenuBarRootsFile::add(home.path(), rootsFile,
                                     [](const std::filesystem::path&) -> Bytes { throw std::runtime_error("refused"); }),
               std::runtime_error);
  const auto damaged = home.write("damaged.json", "{\"roots\":7}");
  EXPECT_THROW(MenuBarRootsFile::add(home.path(), damaged, fixedBookmark), JsonError);
  EXPECT_THROW(MenuBarRootsFile::remove("/srv/a", damaged), JsonError);
  EXPECT_EQ(WholeFile::read(rootsFile), R"({"roots":["/srv/a"]})");
  EXPECT_EQ(WholeFile::read(damaged), "{\"roots\":7}");

  // Removing from a file that is not there writes an empty list, but never creates its folder.
  MenuBarRootsFile::remove("/srv/a", home / "fresh.json");
  EXPECT_TRUE(readBack(home / "fresh.json").empty());
  EXPECT_THROW(MenuBarRootsFile::remove("/srv/a", home / "no-folder" / "roots.json"), std::system_error);
}

}  // namespace menu_bar_roots_file_test
}  // namespace kestrova
