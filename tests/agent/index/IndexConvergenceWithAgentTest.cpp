// Folders renamed or moved close in time to other changes, while the agent runs or while it is
// stopped. Once the changes stop, a paired phone must come to list exactly what the disk holds (from
// the file events while the agent runs; after a start, once the start-up verification has run), a
// folder that moved must keep its items' identifiers, and the change feed replayed from before the
// changes must end in the same tree as a fresh listing. How soon the listing matches is printed,
// not judged: a loaded machine may take any time short of the listing's patience.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "PhoneTreeListing.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_convergence_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

void writeFile(const fs::path& file, const std::string& contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

enum class Stop { none, terminated, killed };

struct Sequence {
  const char* name;
  std::vector<std::string> before;  // files below the served folder, each holding its own path
  // Changes the served folder, all at once; `outside` is a folder beside it, outside every root.
  std::function<void(const fs::path& served, const fs::path& outside)> change;
  // Path before -> path after of items that must keep their identifiers.
  std::vector<std::pair<std::string, std::string>> keepIdentity;
  // Whether the changes are made while the agent is stopped, and how it was stopped.
  Stop stop = Stop::none;
};

std::ostream& operator<<(std::ostream& out, const Sequence& sequence) { return out << sequence.name; }

const Sequence sequences[] = {
    {"RenamedThenFileAddedInside",
     {"delta/a.txt", "delta/sub/b.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::rename(served / "delta", served / "delta2");
       writeFile(served / "delta2/new.txt", "new");
     },
     {{"delta", "delta2"}, {"delta/a.txt", "delta2/a.txt"}, {"delta/sub/b.txt", "delta2/sub/b.txt"}}},
    {"RenamedThenFileRemovedInside",
     {"omega/gone.txt", "omega/keep.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::rename(served / "omega", served / "omega2");
       fs::remove(served / "omega2/gone.txt");
     },
     {{"omega", "omega2"}, {"omega/keep.txt", "omega2/keep.txt"}}},
    {"CaseOnlyRenameThenFileAddedInside",
     {"Delta/a.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::rename(served / "Delta", served / "delta");
       writeFile(served / "delta/new.txt", "new");
     },
     {{"Delta", "delta"}, {"Delta/a.txt", "delta/a.txt"}}},
    {"MovedIntoANewFolderThenFileAddedInside",
     {"alpha/a.txt", "alpha/sub/b.txt", "beta.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::create_directory(served / "fresh");
       fs::rename(served / "alpha", served / "fresh/alpha");
       writeFile(served / "fresh/alpha/sub/new.txt", "new");
     },
     {{"alpha", "fresh/alpha"}, {"alpha/sub/b.txt", "fresh/alpha/sub/b.txt"}}},
    {"FileRewrittenThenGrandparentRenamed",
     {"top/mid/f.txt", "top/g.txt"},
     [](const fs::path& served, const fs::path&) {
       writeFile(served / "top/mid/f.txt", "rewritten, and longer than before");
       fs::rename(served / "top", served / "top2");
     },
     {{"top", "top2"}, {"top/mid/f.txt", "top2/mid/f.txt"}}},
    {"GrandparentRenamedThenFileRewritten",
     {"top/mid/f.txt", "top/g.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::rename(served / "top", served / "top2");
       writeFile(served / "top2/mid/f.txt", "rewritten, and longer than before");
     },
     {{"top", "top2"}, {"top/mid/f.txt", "top2/mid/f.txt"}}},
    {"SubfolderReplacedThenParentRenamed",
     {"p/s/old1.txt", "p/s/old2.txt", "p/k.txt"},
     [](const fs::path& served, const fs::path& outside) {
       fs::rename(served / "p/s", outside / "s-before");
       fs::create_directory(served / "p/s");
       writeFile(served / "p/s/new.txt", "new");
       fs::rename(served / "p", served / "p2");
     },
     {{"p", "p2"}, {"p/k.txt", "p2/k.txt"}}},
    {"RenamedAndChangedWhileTerminated",
     {"a/x.txt", "a/b/c/old.txt", "other/y.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::rename(served / "a", served / "a2");
       fs::remove(served / "a2/x.txt");
       writeFile(served / "a2/b/c/new.txt", "new");
     },
     {{"a", "a2"}, {"a/b/c/old.txt", "a2/b/c/old.txt"}},
     Stop::terminated},
    {"SubfolderTurnedFileUnderAMovedParentWhileKilled",
     {"p/s/child.txt", "p/k.txt", "q/z.txt"},
     [](const fs::path& served, const fs::path&) {
       fs::remove_all(served / "p/s");
       writeFile(served / "p/s", "a file now");
       fs::rename(served / "p", served / "q/p");
     },
     {{"p", "q/p"}, {"p/k.txt", "q/p/k.txt"}},
     Stop::killed},
};

class IndexConvergenceWithAgentTest : public ::testing::TestWithParam<Sequence> {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (const auto& path : GetParam().before) home.write("Served/" + path, path);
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

TEST_P(IndexConvergenceWithAgentTest, ListsExactlyTheDiskKeepsMovedIdentitiesAndTheFeedEndsInTheSameTree) {
  const Sequence& sequence = GetParam();
  const auto first = phone_->listingOfTheDisk(served(), SteadyClock::now());
  ASSERT_TRUE(first) << "the first crawl did not finish";
  const auto& before = first->first;
  const V3Anchor since = phone_->client().hello().anchor;

  const auto change = [&] { sequence.change(served(), agent_->home() / "Elsewhere"); };
  SteadyClock::time_point changedAt;
  if (sequence.stop == Stop::none) {
    change();
    changedAt = SteadyClock::now();
  } else {
    if (sequence.stop == Stop::killed) agent_->kill();
    ASSERT_TRUE(agent_->restart(change)) << agent_->problem();
    changedAt = SteadyClock::now();
  }

  const auto after = phone_->listingOfTheDisk(served(), changedAt);
  ASSERT_TRUE(after);
  const auto& records = after->first;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(after->second);
  std::cout << "[          ] " << sequence.name << ": the listing matched the disk " << took.count()
            << " ms after the change\n";

  for (const auto& [was, is] : sequence.keepIdentity) {
    ASSERT_TRUE(before.contains(was) && records.contains(is)) << was << " -> " << is;
    EXPECT_EQ(before.at(was).itemID, records.at(is).itemID) << was << " -> " << is << " lost its identity";
  }
  EXPECT_EQ(phone_->replayedFeed(before, since), indextest::identifiersOf(records))
      << "the replayed feed and a fresh listing differ";
}

INSTANTIATE_TEST_SUITE_P(Sequences, IndexConvergenceWithAgentTest, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<Sequence>& tested) { return std::string(tested.param.name); });

}  // namespace index_convergence_with_agent_test
}  // namespace kestrova
