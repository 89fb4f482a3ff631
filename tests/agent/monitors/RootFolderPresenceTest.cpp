/*
 * Drives one RootFolderPresence through a scripted series of changes on disk and compares what it
 * reports after each. The steps share the temporary tree and the object's memory of its last look,
 * so each expectation rests on the steps before it and the order of the table matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/monitors/RootFolderPresence.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace root_folder_presence_test {

namespace fs = std::filesystem;

// Another folder at `path`: made beside it first, so it cannot get the old folder's inode back.
void replaceFolder(const fs::path& path) {
  const fs::path fresh = path.string() + ".fresh";
  fs::create_directory(fresh);
  fs::remove_all(path);
  fs::rename(fresh, path);
}

TEST(RootFolderPresence, ReportsFoldersThatVanishComeBackOrAreReplaced) {
  testing::TemporaryFolder home;
  const std::string a = (home / "a").string(), b = (home / "b").string(), link = (home / "link").string();
  fs::create_directory(a);
  using Changes = RootFolderPresence::Changes;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> roots;
    Changes expected;
    std::vector<std::string> present;
  };
  // An expected change holds the vanished roots, then the roots that appeared or were replaced,
  // then whether the list itself changed. A replaced folder is not also reported as vanished.
  const Step steps[] = {
      {"the first look only records", [] {}, {a, b}, {}, {a}},
      {"nothing changed", [] {}, {a, b}, {}, {a}},
      {"a folder made where none was", [&] { fs::create_directory(b); }, {a, b}, {{}, {b}, false}, {a, b}},
      {"a folder removed", [&] { fs::remove_all(a); }, {a, b}, {{a}, {}, false}, {b}},
      {"a folder replaced between two looks", [&] { replaceFolder(b); }, {a, b}, {{}, {b}, false}, {b}},
      {"a file is no folder", [&] { std::ofstream(a) << "x"; }, {a, b}, {}, {b}},
      {"a root added to the list is only a list change", [&] { fs::create_directory_symlink(b, link); },
       {a, b, link}, {{}, {}, true}, {b, link}},
      {"a link now leading to another folder", [&] {
         // This removes the link itself and leaves the folder b it points to; the same path then
         // resolves to home.
         fs::remove(link);
         fs::create_directory_symlink(home.path(), link);
       },
       {a, b, link}, {{}, {link}, false}, {b, link}},
      {"a root dropped from the list", [] {}, {b}, {{}, {}, true}, {b}},
  };
  RootFolderPresence presence;
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(presence.observe(step.roots), step.expected) << step.what;
    EXPECT_EQ(presence.present(), step.present) << step.what;
    // Derived from the step: roots a, b, link with b, link present leave a, in list order.
    std::vector<std::string> absent;
    for (const auto& root : step.roots) {
      if (std::find(step.present.begin(), step.present.end(), root) == step.present.end()) absent.push_back(root);
    }
    EXPECT_EQ(presence.absent(), absent) << step.what;
  }
}

}  // namespace root_folder_presence_test
}  // namespace kestrova
