#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/RootDirectories.h"
#include "platform/files/RootDirectory.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace root_directory_test {

namespace fs = std::filesystem;
using Walk = RootDirectory::Walk;

std::string readAll(const FileDescriptor& fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The errno an open beneath the root gives, 0 when it opened.
int openError(const RootDirectory& root, const fs::path& relative, Walk walk, std::string* contents = nullptr) {
  try {
    const auto fd = root.openBeneath(relative, O_RDONLY, 0, walk);
    if (contents) *contents = readAll(fd);
    return 0;
  } catch (const std::system_error& failure) {
    return failure.code().value();
  }
}

// served/ holds a.txt, sub/b.txt and links of every kind; outside/ is what no open may reach.
struct Tree {
  testing::TemporaryFolder folder;
  fs::path served = folder.folder("served");
  fs::path outside = folder.folder("outside");
  Tree() {
    folder.write("served/a.txt", "inside a");
    folder.write("served/sub/b.txt", "inside b");
    folder.write("outside/secret", "outside");
    fs::create_directory_symlink(outside, served / "linkout");
    fs::create_directory_symlink(served / "sub", served / "linkin");
    fs::create_symlink(outside / "secret", served / "filelink");
  }
};

std::vector<Walk> walksHere() {
  std::vector<Walk> walks = {Walk::stepwise};
  if (RootDirectory::kernelResolvesBeneath()) walks.push_back(Walk::kernel);
  return walks;
}

TEST(RootDirectory, OpensNamesBelowTheRootAndRefusesEveryWayOut) {
  const Tree tree;
  const auto root = RootDirectory::open(tree.served);
  struct Case {
    const char* relative;
    int error;
    const char* contents;
  };
  const Case cases[] = {
      {"a.txt", 0, "inside a"},
      {"sub/b.txt", 0, "inside b"},
      {"./sub/./b.txt", 0, "inside b"},
      {"linkout/secret", ELOOP, nullptr},  // a folder link leading out
      {"linkin/b.txt", ELOOP, nullptr},    // a folder link staying inside is refused all the same
      {"filelink", ELOOP, nullptr},        // a final link
      {"../outside/secret", EXDEV, nullptr},
      {"sub/../a.txt", EXDEV, nullptr},
      {"/etc/passwd", EXDEV, nullptr},
      {"missing", ENOENT, nullptr},
      {"a.txt/x", ENOTDIR, nullptr},
  };
  for (const Walk walk : walksHere()) {
    for (const auto& c : cases) {
      std::string contents;
      EXPECT_EQ(openError(*root, c.relative, walk, &contents), c.error)
          << c.relative << " walk " << static_cast<int>(walk);
      if (c.contents) {
        EXPECT_EQ(contents, c.contents) << c.relative;
      }
    }
  }
}

TEST(RootDirectory, ParentOfAndMakeFoldersStayBeneathTheRoot) {
  const Tree tree;
  const auto root = RootDirectory::open(tree.served);
  for (const Walk walk : walksHere()) {
    const auto parent = root->parentOf("sub/b.txt", walk);
    EXPECT_EQ(parent.name, "b.txt");
    struct stat info {};
    EXPECT_EQ(::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_THROW(root->parentOf("linkout/secret", walk), std::system_error);
    EXPECT_THROW(root->parentOf("", walk), std::system_error);
  }
  root->makeFoldersBeneath("sub/new/deeper");
  EXPECT_TRUE(fs::is_directory(tree.served / "sub/new/deeper"));
  root->makeFoldersBeneath("sub/new");  // already there
  EXPECT_THROW(root->makeFoldersBeneath("linkout/made"), std::system_error);
  EXPECT_FALSE(fs::exists(tree.outside / "made"));
}

TEST(RootDirectory, ARootSwappedForALinkIsNoLongerInPlaceAndNeverLeadsOut) {
  const Tree tree;
  const auto root = RootDirectory::open(tree.served);
  EXPECT_TRUE(root->stillInPlace());
  fs::rename(tree.served, tree.folder / "moved");
  fs::create_directory_symlink(tree.outside, tree.served);

  EXPECT_FALSE(root->stillInPlace());
  std::string contents;
  // The descriptor still names the folder that was vetted, wherever it went.
  EXPECT_EQ(openError(*root, "a.txt", Walk::automatic, &contents), 0);
  EXPECT_EQ(contents, "inside a");
  EXPECT_EQ(openError(*root, "secret", Walk::automatic), ENOENT);
  root->markSwapped();
  EXPECT_EQ(openError(*root, "a.txt", Walk::automatic), ESTALE);
}

TEST(RootDirectory, AFolderRenameRacingTheOpenNeverReachesOutside) {
  const Tree tree;
  const auto root = RootDirectory::open(tree.served);
  std::atomic<bool> stop{false};
  // Swaps served/sub between the real folder and a link to outside/ (which holds a b.txt too).
  std::ofstream(tree.outside / "b.txt") << "outside";
  std::thread swapper([&] {
    const fs::path sub = tree.served / "sub", parked = tree.served / "parked", link = tree.served / "swap";
    fs::create_directory_symlink(tree.outside, link);
    while (!stop.load()) {
      std::error_code ignored;
      fs::rename(sub, parked, ignored);
      fs::rename(link, sub, ignored);
      fs::rename(sub, link, ignored);
      fs::rename(parked, sub, ignored);
    }
  });
  int opened = 0;
  for (int round = 0; round < 4000; ++round) {
    for (const Walk walk : walksHere()) {
      std::string contents;
      if (openError(*root, "sub/b.txt", walk, &contents) == 0) {
        ++opened;
        ASSERT_EQ(contents, "inside b");
      }
    }
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(opened, 0);
}

TEST(RootDirectories, ConfinesPathsBelowHeldRootsAndRefusesASwappedRootUntilHeldAgain) {
  const Tree tree;
  RootDirectories roots;
  std::vector<std::string> told;
  roots.onSwapped([&](const std::string& folder) { told.push_back(folder); });
  roots.hold({tree.served.string()});

  EXPECT_EQ(readAll(roots.open(tree.served / "sub/b.txt", O_RDONLY)), "inside b");
  EXPECT_THROW(roots.open(tree.served / "linkout/secret", O_RDONLY), std::system_error);
  EXPECT_THROW(roots.open(tree.served / ".." / "outside/secret", O_RDONLY), std::system_error);
  // Below no held root: opened as open(2) would.
  EXPECT_EQ(readAll(roots.open(tree.outside / "secret", O_RDONLY)), "outside");
  // A sibling whose name merely starts with the root's is not below it.
  const fs::path sibling = tree.folder.folder("served-too");
  std::ofstream(sibling / "x") << "x";
  EXPECT_FALSE(roots.locate(sibling / "x"));

  fs::rename(tree.served, tree.folder / "moved");
  fs::create_directory_symlink(tree.outside, tree.served);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      roots.open(tree.served / "secret", O_RDONLY);
      ADD_FAILURE() << "a swapped root was followed";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), ESTALE);
    }
  }
  EXPECT_THROW(roots.checkInPlace(tree.served / "a.txt"), std::system_error);
  EXPECT_EQ(told, std::vector<std::string>{tree.served.string()});
  // Held anew while its name is still the link: the link's target is not taken for the root.
  roots.hold({tree.served.string()});
  EXPECT_TRUE(roots.heldFolders().empty());
  EXPECT_THROW(roots.open(tree.served / "secret", O_RDONLY), std::system_error);

  // Held again once a real folder is there (the runtime approves it first).
  fs::remove(tree.served);
  fs::rename(tree.folder / "moved", tree.served);
  roots.hold({tree.served.string()});
  EXPECT_EQ(readAll(roots.open(tree.served / "a.txt", O_RDONLY)), "inside a");
  // Let go, its paths are refused rather than opened plainly through whatever they name now.
  roots.hold({});
  EXPECT_TRUE(roots.heldFolders().empty());
  EXPECT_THROW(roots.open(tree.served / "a.txt", O_RDONLY), std::system_error);
}

// A configured root that could not be opened is refused, not opened plainly: a link put at its
// name later would lead every path below it out of the served folder.
TEST(RootDirectories, ARootThatCouldNotBeOpenedRefusesUntilHeld) {
  const Tree tree;
  const fs::path late = tree.folder.path() / "late";
  RootDirectories roots;
  roots.hold({late.string()});
  EXPECT_TRUE(roots.heldFolders().empty());
  fs::create_directory_symlink(tree.outside, late);
  const std::function<void()> reaches[] = {
      [&] { roots.open(late / "secret", O_RDONLY); },
      [&] { roots.parentOf(late / "secret"); },
      [&] { roots.makeFolders(late / "new"); },
  };
  for (const auto& reach : reaches) {
    try {
      reach();
      ADD_FAILURE() << "a path below an unopened root was reached";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), ESTALE);
    }
  }
  EXPECT_FALSE(fs::exists(tree.outside / "new"));

  // Once a folder is there and held, it serves.
  fs::remove(late);
  fs::create_directory(late);
  std::ofstream(late / "here") << "here";
  roots.hold({late.string()});
  EXPECT_EQ(readAll(roots.open(late / "here", O_RDONLY)), "here");
}

// A root is opened again along the shape its path had when first held: a name that was a link
// then (a root given as a link) is followed wherever it leads now, however its owner made it again
// or pointed it; a name that was a folder then (the root itself, a folder above it, a folder on a
// link root's target path) is never followed as a link put in its place, and the root serves again
// once the folder is back.
TEST(RootDirectories, ARootIsHeldAgainOnlyAlongTheShapeItsPathHadWhenFirstHeld) {
  struct Places {
    testing::TemporaryFolder folder;
    fs::path home = folder.path() / "home";
    fs::path root = home / "root";
    fs::path disk = folder.path() / "disk";
    fs::path target = disk / "target";  // where a root given as a link leads
    fs::path parked = folder.path() / "parked";
    fs::path outside = folder.path() / "outside";  // holds "root" and "target", as a planted link needs
    // A new link made beside the old one and renamed over it, as `ln -sfn` does.
    void relink(const fs::path& to) const {
      fs::create_directory_symlink(to, folder.path() / "relinked");
      fs::rename(folder.path() / "relinked", root);
    }
  };
  using Step = std::function<void(const Places&)>;
  struct Case {
    const char* name;
    bool givenAsLink;
    // Each step changes the disk; after each, a request finds the root (swapped or not) and the
    // roots are held again, as the runtime's next look does.
    std::vector<Step> steps;
    std::optional<std::string> served;  // what "mark" below the root reads at the end; nothing: refused
    Step putBack = {};                  // with a refusal: the true form back, "first" served again
  };
  const auto awayAndBack = std::vector<Step>{[](const Places& at) { fs::rename(at.target, at.parked); },
                                             [](const Places& at) { fs::rename(at.parked, at.target); }};
  const Case cases[] = {
      {"LinkTargetMovedAwayAndBack", true, awayAndBack, "first"},
      {"LinkTargetBackAsAnotherFolder",
       true,
       {[](const Places& at) { fs::rename(at.target, at.parked); },
        [](const Places& at) { at.folder.write("disk/target/mark", "second"); }},
       "second"},
      {"LinkTargetReplacedBetweenTwoLooks",
       true,
       {[](const Places& at) {
         fs::rename(at.target, at.parked);
         at.folder.write("disk/target/mark", "second");
       }},
       "second"},
      {"LinkMadeAnewThenTargetAwayAndBack",
       true,
       {[](const Places& at) { at.relink(at.target); }, awayAndBack[0], awayAndBack[1]},
       "first"},
      {"LinkPointedElsewhereByItsOwner",
       true,
       {[](const Places& at) {
         at.folder.write("elsewhere/mark", "elsewhere");
         at.relink(at.folder.path() / "elsewhere");
       }},
       "elsewhere"},
      {"LinkReplacedByAFolderThenPutBack",
       true,
       {[](const Places& at) {
          fs::rename(at.root, at.parked);
          at.folder.write("home/root/mark", "folder");
        },
        [](const Places& at) {
          fs::remove_all(at.root);
          fs::rename(at.parked, at.root);
        }},
       std::nullopt},
      {"LinkTargetSwappedForALink",
       true,
       {[](const Places& at) {
         fs::rename(at.target, at.parked);
         fs::create_directory_symlink(at.outside / "target", at.target);
       }},
       std::nullopt,
       [](const Places& at) {
         fs::remove(at.target);
         fs::rename(at.parked, at.target);
       }},
      {"LinkTargetsParentSwappedForALink",
       true,
       {[](const Places& at) {
         fs::rename(at.disk, at.parked);
         fs::create_directory_symlink(at.outside, at.disk);
       }},
       std::nullopt,
       [](const Places& at) {
         fs::remove(at.disk);
         fs::rename(at.parked, at.disk);
       }},
      {"FolderMovedAwayAndBack",
       false,
       {[](const Places& at) { fs::rename(at.root, at.parked); }, [](const Places& at) { fs::rename(at.parked, at.root); }},
       "first"},
      {"FolderMadeAgain",
       false,
       {[](const Places& at) {
         fs::remove_all(at.root);
         at.folder.write("home/root/mark", "second");
       }},
       "second"},
      {"FolderGone", false, {[](const Places& at) { fs::remove_all(at.root); }}, std::nullopt},
      {"FolderReplacedByALink",
       false,
       {[](const Places& at) {
         fs::rename(at.root, at.parked);
         fs::create_directory_symlink(at.outside / "root", at.root);
       }},
       std::nullopt,
       [](const Places& at) {
         fs::remove(at.root);
         fs::rename(at.parked, at.root);
       }},
      {"ParentSwappedForALink",
       false,
       {[](const Places& at) {
         fs::rename(at.home, at.parked);
         fs::create_directory_symlink(at.outside, at.home);
       }},
       std::nullopt,
       [](const Places& at) {
         fs::remove(at.home);
         fs::rename(at.parked, at.home);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Places at;
    at.folder.write("outside/mark", "outside");
    at.folder.write("outside/root/mark", "outside");
    at.folder.write("outside/target/mark", "outside");
    at.folder.folder("home");
    if (c.givenAsLink) {
      at.folder.write("disk/target/mark", "first");
      fs::create_directory_symlink(at.target, at.root);
    } else {
      at.folder.write("home/root/mark", "first");
    }
    RootDirectories roots;
    const auto holdAgain = [&] {
      try {
        roots.checkInPlace(at.root / "mark");
      } catch (const std::system_error&) {
      }
      roots.hold({at.root.string()});
    };
    roots.hold({at.root.string()});
    ASSERT_EQ(roots.heldFolders(), std::vector<std::string>{at.root.string()});
    for (const auto& step : c.steps) {
      step(at);
      holdAgain();
    }
    try {
      EXPECT_EQ(std::optional(readAll(roots.open(at.root / "mark", O_RDONLY))), c.served);
    } catch (const std::system_error& failure) {
      EXPECT_FALSE(c.served) << "refused: " << failure.what();
      EXPECT_EQ(failure.code().value(), ESTALE);
    }
    if (!c.putBack) continue;
    c.putBack(at);
    holdAgain();
    try {
      EXPECT_EQ(readAll(roots.open(at.root / "mark", O_RDONLY)), "first");
    } catch (const std::system_error& failure) {
      ADD_FAILURE() << "not served once back: " << failure.what();
    }
  }
}

// Another user able to write beside a link root renames a link of its own over it, or has one on
// the way from the start: the root is never held through it, at the first hold or any later one,
// and the refusal names the link and its owner. The user's own link put back is followed.
TEST(RootDirectories, ARootIsNeverHeldThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another owner needs lchown, which needs root";
  const Tree tree;
  const fs::path base = fs::canonical(tree.folder.path());
  const fs::path root = base / "photos";
  tree.folder.write("mine/mark", "mine");
  tree.folder.write("outside/mark", "outside");
  tree.folder.write("elsewhere/mark", "elsewhere");
  const auto relink = [&](const fs::path& to, uid_t owner) {
    fs::create_directory_symlink(to, base / "photos.new");
    ASSERT_EQ(::lchown((base / "photos.new").c_str(), owner, owner), 0);
    fs::rename(base / "photos.new", root);
  };
  const std::string refusal = root.string() + " is a symbolic link owned by another user (uid 65534)";
  const auto served = [&](RootDirectories& roots) -> std::optional<std::string> {
    try {
      return readAll(roots.open(root / "mark", O_RDONLY));
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), ESTALE);
      return std::nullopt;
    }
  };

  relink(base / "mine", ::geteuid());
  RootDirectories roots;
  roots.hold({root.string()});
  EXPECT_EQ(served(roots), "mine");
  relink(base / "outside", 65534);
  EXPECT_EQ(served(roots), std::nullopt) << "the held root was still taken as in place";
  roots.hold({root.string()});
  EXPECT_TRUE(roots.heldFolders().empty()) << "held again through another user's link";
  EXPECT_EQ(served(roots), std::nullopt);
  EXPECT_EQ(roots.refusal(root.string()), refusal);
  EXPECT_FALSE(roots.openAlongShape(root.string()).opened());

  // A process that never saw the path before refuses it as well: nothing recorded vouches for it.
  RootDirectories fresh;
  fresh.hold({root.string()});
  EXPECT_TRUE(fresh.heldFolders().empty());
  EXPECT_EQ(fresh.refusal(root.string()), refusal);

  relink(base / "elsewhere", ::geteuid());
  roots.hold({root.string()});
  EXPECT_EQ(served(roots), "elsewhere") << "the user's own link pointed elsewhere was not followed";
}

// Roots "outer" and "outer/inner", both held, then the inner one made to refuse. Whatever now
// stands at the inner root's path is the outer root's own entry: reached beneath the outer root,
// links refused on the way, while the inner root itself stays refused.
TEST(RootDirectories, WhereANestedRootRefusesTheOuterRootServesItsOwnEntryThere) {
  struct Nest {
    testing::TemporaryFolder folder;
    fs::path outer = folder.path() / "outer";
    fs::path inner = outer / "inner";
    fs::path away = folder.path() / "away";
  };
  enum class Then { nothingYet, heldAgain, letGo };
  enum class There { file, folderOrNothing, linkOut };
  struct Case {
    const char* name;
    std::function<void(const Nest&)> change;
    Then then;
    There there;
  };
  const auto fileInPlace = [](const Nest& at) {
    fs::remove_all(at.inner);
    at.folder.write("outer/inner", "outer's file");
  };
  const auto movedAway = [](const Nest& at) { fs::rename(at.inner, at.away); };
  const Case cases[] = {
      {"FileInItsPlaceNotYetNoticed", fileInPlace, Then::nothingYet, There::file},
      {"FileInItsPlaceHeldAgain", fileInPlace, Then::heldAgain, There::file},
      {"MovedAwayNotYetNoticed", movedAway, Then::nothingYet, There::folderOrNothing},
      {"MovedAwayHeldAgain", movedAway, Then::heldAgain, There::folderOrNothing},
      {"LetGo", [](const Nest&) {}, Then::letGo, There::folderOrNothing},
      {"LinkLeadingOutInItsPlace",
       [](const Nest& at) {
         fs::rename(at.inner, at.away);
         fs::create_directory_symlink(at.folder.path() / "outside", at.inner);
       },
       Then::heldAgain, There::linkOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Nest at;
    at.folder.write("outer/inner/kept", "kept");
    at.folder.write("outside/kept", "outside");
    RootDirectories roots;
    roots.hold({at.outer.string(), at.inner.string()});
    c.change(at);
    if (c.then == Then::heldAgain) roots.hold({at.outer.string(), at.inner.string()});
    if (c.then == Then::letGo) roots.hold({at.outer.string()});

    const auto errorOf = [](const std::function<void()>& reach) {
      try {
        reach();
        return 0;
      } catch (const std::system_error& failure) {
        return failure.code().value();
      }
    };
    // What stands at the inner root's path, reached and written through the outer root.
    const auto expectTheOuterRootsEntry = [&] {
      switch (c.there) {
        case There::file:
          EXPECT_EQ(readAll(roots.open(at.inner, O_RDONLY)), "outer's file");
          EXPECT_EQ(roots.shownName(at.inner), "inner");
          break;
        case There::folderOrNothing: {
          roots.makeFolders(at.inner / "made");
          const auto parent = roots.parentOf(at.inner / "made" / "new");
          const FileDescriptor made(
              ::openat(parent.folder.get(), parent.name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
          ASSERT_TRUE(made.valid());
          ASSERT_EQ(::write(made.get(), "new", 3), 3);
          EXPECT_EQ(readAll(roots.open(at.inner / "made" / "new", O_RDONLY)), "new");
          EXPECT_TRUE(fs::exists(at.outer / "inner" / "made" / "new"));
          EXPECT_FALSE(fs::exists(at.away / "made"));
          break;
        }
        case There::linkOut:
          EXPECT_EQ(errorOf([&] { roots.open(at.inner / "kept", O_RDONLY); }), ELOOP);
          EXPECT_EQ(errorOf([&] { roots.makeFolders(at.inner / "made"); }), ELOOP);
          EXPECT_FALSE(fs::exists(at.folder.path() / "outside" / "made"));
          break;
      }
    };
    try {
      expectTheOuterRootsEntry();
    } catch (const std::system_error& failure) {
      ADD_FAILURE() << "refused: " << failure.what();
    }
    EXPECT_EQ(errorOf([&] { roots.checkRoot(at.inner); }), ESTALE) << "the inner root is served";
    EXPECT_EQ(errorOf([&] { roots.checkRoot(at.outer); }), 0);
  }
}

// ".." anywhere is refused, before a root's names too, where by its written names the path lies
// below no root and would be opened plainly, its links followed.
TEST(RootDirectories, ParentStepsAnywhereAreRefused) {
  const Tree tree;
  RootDirectories roots;
  roots.hold({tree.served.string()});
  const fs::path detours[] = {
      tree.outside / ".." / "served" / "filelink",
      tree.outside / ".." / "served" / "linkout" / "secret",
      tree.served / "sub" / ".." / "a.txt",
      tree.outside / ".." / "outside" / "secret",
  };
  for (const auto& detour : detours) {
    const std::function<void()> reaches[] = {
        [&] { roots.open(detour, O_RDONLY); },
        [&] { roots.parentOf(detour); },
        [&] { roots.makeFolders(detour / "new"); },
    };
    for (const auto& reach : reaches) {
      try {
        reach();
        ADD_FAILURE() << detour << " was reached";
      } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), EXDEV) << detour;
      }
    }
  }
  EXPECT_FALSE(fs::exists(tree.outside / "secret" / "new"));
}

}  // namespace root_directory_test
}  // namespace kestrova
