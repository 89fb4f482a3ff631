// A served folder given as a symbolic link ("Pictures", leading to a folder on another disk) whose
// target is moved away, changed there and brought back while the link stays as it is, as a tidy-up
// on the other side of the link or a disk taken out and put back does it. After each return a
// paired phone must be served again, with no restart and with neither a heartbeat nor a periodic
// scan falling due (both are an hour away): its listing comes to equal the disk, an untouched file
// downloads, a file created through the phone lands in the folder, and a file written later shows
// in the listing. The gaps are the test's input, not a timing it judges.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_link_root_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

struct Return {
  const char* name;
  // The target comes back as the folder that left, or as a copy of it: another folder under the
  // same name, as a disk mounted again gives another device.
  bool sameFolder;
};

std::ostream& operator<<(std::ostream& out, const Return& comeBack) { return out << comeBack.name; }

const Return returns[] = {
    {"TheSameFolder", true},
    {"AnotherFolder", false},
};

const std::chrono::milliseconds gaps[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                                          std::chrono::milliseconds(3000)};

class IndexLinkRootWithAgentTest : public ::testing::TestWithParam<Return> {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (const std::string path : {"keep/k.txt", "album/p1.jpg", "gone.txt"}) home.write("Disk/Photos/" + path, path);
      fs::create_directory_symlink(home / "Disk/Photos", home / "Pictures");
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                      (home / "Pictures").string()};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path link() const { return agent_->home() / "Pictures"; }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_P(IndexLinkRootWithAgentTest, EachReturnOfTheTargetIsServedAgainThroughTheLink) {
  const auto& home = agent_->home();
  const fs::path target = home / "Disk/Photos";
  const fs::path away = home / "Disk/Away";
  ASSERT_TRUE(phone_->listingOfTheDisk(link(), SteadyClock::now())) << "the first listing never matched the disk";

  for (std::size_t round = 0; round < std::size(gaps); ++round) {
    const auto gap = gaps[round];
    SCOPED_TRACE("round " + std::to_string(round) + ", away for " + std::to_string(gap.count()) + " ms");
    const std::string mark = std::to_string(round);

    fs::rename(target, away);
    home.write("Disk/Away/added-" + mark + "/f.txt", "added");
    if (round == 0) {
      fs::remove(away / "gone.txt");
    } else {
      fs::remove_all(away / ("added-" + std::to_string(round - 1)));
    }
    std::this_thread::sleep_for(gap);
    if (GetParam().sameFolder) {
      fs::rename(away, target);
    } else {
      const fs::path copy = home / "Disk/Copy";
      fs::copy(away, copy, fs::copy_options::recursive);
      fs::rename(copy, target);
      fs::remove_all(away);
    }
    const auto backAt = SteadyClock::now();

    const auto listed = phone_->listingOfTheDisk(link(), backAt);
    ASSERT_TRUE(listed);
    const ItemID kept = listed->first.at("keep/k.txt").itemID;
    std::string refusal;
    const auto downloaded = phone_->contentOnceServed(kept, refusal);
    ASSERT_TRUE(downloaded) << "the untouched file never downloaded: " << refusal << "\n" << agent_->log();
    EXPECT_EQ(*downloaded, "keep/k.txt");

    // Sent back while the agent replaces its index for the returned folder ("try again later"), a
    // phone asks again; any other refusal is a failure.
    const std::string made = "made-" + mark + ".txt";
    std::string failure;
    const bool created = testing::eventually(
        [&] {
          try {
            phone_->client().create(phone_->rootItemID(), made, V3ItemKind::file, bytesOf("made through the phone"));
          } catch (const V3Error& sentBack) {
            if (sentBack.code == V3ErrorCode::rootUnavailable) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              return false;
            }
            failure = sentBack.what();
          } catch (const std::exception& error) {
            failure = error.what();
          }
          return true;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(created && failure.empty())
        << "the create through the phone failed: " << (created ? failure : "still refused") << "\n" << agent_->log();
    EXPECT_EQ(testing::readFile(target / made), "made through the phone");

    home.write("Pictures/later-" + mark + ".txt", "written after the return");
    EXPECT_TRUE(phone_->listingOfTheDisk(link(), SteadyClock::now())) << "a later write never showed";
  }
}

INSTANTIATE_TEST_SUITE_P(Returns, IndexLinkRootWithAgentTest, ::testing::ValuesIn(returns),
                         [](const ::testing::TestParamInfo<Return>& tested) { return std::string(tested.param.name); });

}  // namespace index_link_root_with_agent_test
}  // namespace kestrova
