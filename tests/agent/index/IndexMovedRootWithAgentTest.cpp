// A served folder moved away, changed there and moved back while the agent runs, as a user tidying
// up, a sync tool or a restore does it: folders and files made, removed and renamed inside it while
// it lies elsewhere, sometimes with another folder standing in its place for a while. After each
// round a paired phone must come to list exactly what the disk holds, and the change feed, replayed
// from before the round, must end in the same tree: with no restart, and with neither a heartbeat
// nor a periodic scan falling due (both are an hour away), so only the agent's own events can bring
// it there. The gaps are the test's input, not a timing it judges: each round waits for the listing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PhoneTreeListing.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_moved_root_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

struct Setting {
  const char* name;
  bool twoRoots;  // a second served folder, changed while the first is away
  bool standIn;   // another folder stands where the first one was until it comes back
};

std::ostream& operator<<(std::ostream& out, const Setting& setting) { return out << setting.name; }

const Setting settings[] = {
    {"OneRoot", false, false},
    {"TwoRoots", true, false},
    {"OneRootWithAStandIn", false, true},
    {"TwoRootsWithAStandIn", true, true},
};

// How long the folder stays away, round by round: from within one event batch to past a tick.
const std::chrono::milliseconds gaps[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(700), std::chrono::milliseconds(1500),
                                          std::chrono::milliseconds(3000)};

class IndexMovedRootWithAgentTest : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (const std::string path : {"docs/a.txt", "docs/sub/b.txt", "keep/k.txt", "top.txt"}) {
        home.write("Served/" + path, path);
      }
      home.folder("Elsewhere");
      std::vector<std::string> arguments{"--heartbeat-interval", "3600", "--scan-interval", "3600"};
      if (GetParam().twoRoots) {
        home.write("Second/s/x.txt", "x");
        arguments.insert(arguments.end(), {"--root", (home / "Second").string()});
      }
      return arguments;
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path served() const { return agent_->home() / "Served"; }
  std::vector<fs::path> roots() const {
    if (GetParam().twoRoots) return {served(), agent_->home() / "Second"};
    return {served()};
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_P(IndexMovedRootWithAgentTest, EachRoundListsTheDiskAndTheFeedEndsInTheSameTree) {
  const Setting& setting = GetParam();
  const fs::path away = agent_->home() / "Away";
  const fs::path elsewhere = agent_->home() / "Elsewhere";
  std::string docs = "docs";  // renamed every round

  for (std::size_t round = 0; round < std::size(gaps); ++round) {
    const auto gap = gaps[round];
    SCOPED_TRACE("round " + std::to_string(round) + ", away for " + std::to_string(gap.count()) + " ms");
    const std::string mark = std::to_string(round);

    std::vector<indextest::ListedRecords> before;
    for (const auto& root : roots()) {
      const auto listed = phone_->listingOfTheDisk(root, SteadyClock::now());
      ASSERT_TRUE(listed) << "the listing before the round never matched the disk";
      before.push_back(listed->first);
    }
    const V3Anchor since = phone_->client().hello().anchor;

    const auto& home = agent_->home();
    fs::rename(served(), away);
    home.write("Away/added-" + mark + "/D/f.md", "x");
    fs::rename(away / docs, away / ("docs-" + mark));
    docs = "docs-" + mark;
    home.write("Away/" + docs + "/sub/new-" + mark + ".txt", "new");
    if (round == 0) {
      fs::remove(away / "top.txt");
    } else {
      fs::remove_all(away / ("added-" + std::to_string(round - 1)));
    }
    if (setting.twoRoots) home.write("Second/second-" + mark + ".txt", "second");
    if (setting.standIn) {
      home.write("Served/stand-in-" + mark + ".txt", "stand-in");
      home.write("Away/late-" + mark + ".txt", "written while another folder stood in its place");
    }
    std::this_thread::sleep_for(gap);
    if (setting.standIn) fs::rename(served(), elsewhere / ("stood-in-" + mark));
    fs::rename(away, served());
    const auto backAt = SteadyClock::now();

    for (std::size_t at = 0; at < roots().size(); ++at) {
      SCOPED_TRACE(roots()[at].filename().string());
      const auto after = phone_->listingOfTheDisk(roots()[at], backAt);
      ASSERT_TRUE(after);
      EXPECT_EQ(phone_->replayedFeed(before[at], since), indextest::identifiersOf(after->first))
          << "the replayed feed and a fresh listing differ";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, IndexMovedRootWithAgentTest, ::testing::ValuesIn(settings),
                         [](const ::testing::TestParamInfo<Setting>& tested) { return std::string(tested.param.name); });

}  // namespace index_moved_root_with_agent_test
}  // namespace kestrova
