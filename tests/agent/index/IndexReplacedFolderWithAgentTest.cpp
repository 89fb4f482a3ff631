// Folders replaced under their own names while the agent runs, as a checkout, an archive tool or an
// editor's "save folder" replaces them: deleted or moved away and made again at once, with other
// contents. A paired phone's V3 client must come to list exactly what the disk holds, and the
// change feed, replayed from before the change, must end in the same tree: no child of the old
// folder may live on in either. How soon the listing matches is printed, not judged: a loaded
// machine may take any time short of the listing's patience.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "PhoneTreeListing.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_replaced_folder_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

void writeFile(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

struct Replacement {
  const char* name;
  std::map<std::string, std::string> before;  // file below the served folder -> contents
  // Changes the served folder at once; `outside` is a folder beside it, outside every root.
  std::function<void(const fs::path& served, const fs::path& outside)> change;
  // Paths whose item keeps its identifier: the same name and kind in the same place.
  std::vector<std::string> keepIdentity;
};

std::ostream& operator<<(std::ostream& out, const Replacement& replacement) { return out << replacement.name; }

const Replacement replacements[] = {
    {"SubfolderDeletedAndMadeAgain",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/f3.txt", "three"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs");
       fs::create_directory(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs", "top.txt"}},
    {"SubfolderMovedAwayAndMadeAgain",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/f3.txt", "three"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path& outside) {
       fs::rename(served / "docs", outside / "docs-before");
       fs::create_directory(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs", "top.txt"}},
    {"SubfolderMadeAgainWithSomeOfTheSameNames",
     {{"docs/keep.txt", "kept"}, {"docs/gone.txt", "gone"}, {"docs/sub/inner.txt", "inner"}, {"docs/sub/old.txt", "old"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs");
       writeFile(served / "docs/keep.txt", "kept, and written again longer");
       writeFile(served / "docs/new.txt", "new");
       writeFile(served / "docs/sub/inner.txt", "inner again");
     },
     {"docs", "docs/keep.txt", "docs/sub", "docs/sub/inner.txt"}},
    {"NestedSubtreeReplaced",
     {{"docs/a/b/x.txt", "x"}, {"docs/a/b/y.txt", "y"}, {"docs/a/k.txt", "k"}, {"docs/z.txt", "z"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "docs/a");
       writeFile(served / "docs/a/b/c/w.txt", "w");
       writeFile(served / "docs/a/b/y.txt", "y, other contents");
     },
     {"docs", "docs/z.txt", "docs/a", "docs/a/b", "docs/a/b/y.txt"}},
    {"RootMadeAgainWithASubfolderOfTheOldName",
     {{"docs/f1.txt", "one"}, {"docs/f2.txt", "two"}, {"docs/deeper/d.txt", "d"}, {"top.txt", "top"}},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served);
       fs::create_directories(served / "docs");
       writeFile(served / "docs/back.txt", "back");
     },
     {"docs"}},
};

class IndexReplacedFolderWithAgentTest : public ::testing::TestWithParam<Replacement> {
 protected:
  void SetUp() override {
    const Replacement& replacement = GetParam();
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (const auto& [path, contents] : replacement.before) home.write("Served/" + path, contents);
      home.folder("Elsewhere");
      return std::vector<std::string>{};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path served() const { return agent_->home() / "Served"; }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_P(IndexReplacedFolderWithAgentTest, ListsExactlyTheDiskAndTheFeedEndsInTheSameTree) {
  const Replacement& replacement = GetParam();
  // Nothing changes before: the first listing only waits for the crawl.
  const auto first = phone_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(first) << "the first crawl did not finish";
  const auto& before = first->first;
  const V3Anchor since = phone_->client().hello().anchor;

  SteadyClock::time_point replacedAt;
  {
    const indextest::HeldFolders held(served());
    replacement.change(served(), agent_->home() / "Elsewhere");
    replacedAt = SteadyClock::now();
  }
  const auto after = phone_->listingOfTheDisk(served(), replacedAt);
  ASSERT_TRUE(after);
  const auto& records = after->first;
  std::cout << "[          ] " << replacement.name << ": the listing matched the disk "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after->second).count()
            << " ms after the change\n";

  for (const auto& path : replacement.keepIdentity) {
    ASSERT_TRUE(before.contains(path) && records.contains(path)) << path;
    EXPECT_EQ(before.at(path).itemID, records.at(path).itemID) << path << " lost its identity";
  }
  EXPECT_EQ(phone_->replayedFeed(before, since), indextest::identifiersOf(records))
      << "the replayed feed and a fresh listing differ";
}

INSTANTIATE_TEST_SUITE_P(Replacements, IndexReplacedFolderWithAgentTest, ::testing::ValuesIn(replacements),
                         [](const ::testing::TestParamInfo<Replacement>& tested) { return std::string(tested.param.name); });

}  // namespace index_replaced_folder_with_agent_test
}  // namespace kestrova
