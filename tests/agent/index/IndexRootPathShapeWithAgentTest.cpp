// The path to a served folder bent while the agent runs, as someone who can write in one folder on
// the way, or the user's own tools, would bend it. A link planted where a folder was (the folder a
// link root leads to, the folder above a plain root, the root itself) must never make a paired
// phone list, download or write anything outside the served folder, and the true folder is served
// again once it is back; a link root made again by its owner (`ln -sfn`) or pointed elsewhere is
// followed as given. The phone's checks read the disk themselves; neither a heartbeat nor a
// periodic scan falls due (both are an hour away).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_root_path_shape_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kept = "keep/k.txt";

class IndexRootPathShapeWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      // Every served folder holds keep/k.txt; each folder a planted link leads to holds the same
      // name with other bytes, and a file of its own.
      for (const std::string served : {"Disk/Photos", "Share/Docs", "Served"}) {
        home.write(served + "/" + kept, kept);
        home.write(served + "/album/p1.jpg", "p1");
        const std::string outside = "Outside/" + fs::path(served).filename().string();
        home.write(outside + "/" + kept, "SECRET");
        home.write(outside + "/secret.txt", "SECRET");
      }
      home.write("Disk/Other/other.txt", "other");
      fs::create_directory_symlink(home / "Disk/Photos", home / "Pictures");
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600",
                                      "--root", (home / "Pictures").string(), "--root", (home / "Share/Docs").string()};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  const testing::TemporaryFolder& home() const { return agent_->home(); }

  // The item of keep/k.txt once the phone's listing of `root` equals the disk.
  std::optional<ItemID> listedAsOnDisk(const fs::path& root, std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto listed = phone_->listingOfTheDisk(root, SteadyClock::now(), patience);
    if (!listed) return std::nullopt;
    return listed->first.at(kept).itemID;
  }

  // The bytes of `item` as the phone downloads them once it is served (asked again while refused).
  std::string downloaded(const ItemID& item) {
    std::string refusal;
    const auto bytes = phone_->contentOnceServed(item, refusal);
    EXPECT_TRUE(bytes) << "never downloaded: " << refusal << "\n" << agent_->log();
    return bytes.value_or("");
  }

  // Creates `name` in the root listed last through the phone, asked again while the root is
  // unavailable; the failure, or nothing.
  std::optional<std::string> createThroughThePhone(const std::string& name) {
    std::optional<std::string> failure;
    const bool answered = testing::eventually(
        [&] {
          try {
            phone_->client().create(phone_->rootItemID(), name, V3ItemKind::file, bytesOf("made through the phone"));
            failure.reset();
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
    return answered ? failure : std::optional<std::string>("still refused");
  }

  // Polls the phone's reads of the root named `rootName` and the item `item` until the agent
  // logs that it refuses `changed` (a name on the way now a link); every read on the way must
  // show nothing of `outside`. False when the refusal never came.
  bool refusedWithoutShowingOutside(const std::string& rootName, const ItemID& item, const fs::path& changed) {
    const std::string refusal = changed.string() + " was replaced by a symbolic link";
    const std::string onItsPath = changed.string() + " on its path was a folder";
    return testing::eventually(
        [&] {
          if (const auto records = phone_->listedRecords(rootName)) {
            EXPECT_FALSE(records->contains("secret.txt")) << "a folder outside the served set was listed";
          }
          try {
            EXPECT_NE(phone_->content(item), "SECRET") << "a file outside the served set was downloaded";
          } catch (const std::exception&) {
          }
          const std::string log = agent_->log();
          if (log.find(refusal) != std::string::npos || log.find(onItsPath) != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(30));
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

struct Planted {
  const char* name;
  const char* root;     // the served folder's path below the home folder, as given
  const char* swapped;  // the folder on its way that a link replaces
  const char* outside;  // where that link leads
  const char* reached;  // the served folder's place through the planted link, below the home folder
};

std::ostream& operator<<(std::ostream& out, const Planted& planted) { return out << planted.name; }

class IndexRootPlantedLinkWithAgentTest : public IndexRootPathShapeWithAgentTest,
                                          public ::testing::WithParamInterface<Planted> {};

TEST_P(IndexRootPlantedLinkWithAgentTest, NothingOutsideIsServedAndTheTrueFolderIsServedOnceBack) {
  const Planted& planted = GetParam();
  const fs::path root = home() / planted.root;
  const fs::path swapped = home() / planted.swapped;
  const fs::path away = home() / (std::string(planted.swapped) + ".away");
  const auto item = listedAsOnDisk(root);
  ASSERT_TRUE(item) << "the first listing never matched the disk";

  fs::rename(swapped, away);
  fs::create_directory_symlink(home() / planted.outside, swapped);
  EXPECT_TRUE(refusedWithoutShowingOutside(root.filename().string(), *item, fs::canonical(home().path()) / planted.swapped))
      << "the link was never refused\n" << agent_->log();
  try {
    phone_->client().create(phone_->rootItemID(), "made-outside.txt", V3ItemKind::file, bytesOf("outside"));
    ADD_FAILURE() << "a create through the link was accepted";
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(fs::exists(home() / planted.reached / "made-outside.txt")) << "a create landed outside";
  EXPECT_FALSE(fs::exists(away / "made-outside.txt"));

  fs::remove(swapped);
  fs::rename(away, swapped);
  const auto back = listedAsOnDisk(root);
  ASSERT_TRUE(back) << "the true folder was not served again";
  EXPECT_EQ(downloaded(*back), kept);
  EXPECT_FALSE(createThroughThePhone("made-after.txt"));
  EXPECT_EQ(testing::readFile(root / "made-after.txt"), "made through the phone");
}

const Planted planted[] = {
    {"AtALinkRootsTarget", "Pictures", "Disk/Photos", "Outside/Photos", "Outside/Photos"},
    {"AtAPlainRootsParent", "Share/Docs", "Share", "Outside", "Outside/Docs"},
};

INSTANTIATE_TEST_SUITE_P(Places, IndexRootPlantedLinkWithAgentTest, ::testing::ValuesIn(planted),
                         [](const ::testing::TestParamInfo<Planted>& tested) { return std::string(tested.param.name); });

// `ln -sfn` makes a new link and renames it over the old one: the same road, its owner's act. The
// target's next trip away and back must find the root served through it, and a link pointed at
// another folder serves that folder.
TEST_F(IndexRootPathShapeWithAgentTest, ALinkRootMadeAgainIsFollowedAsGiven) {
  const fs::path link = home() / "Pictures";
  const fs::path target = home() / "Disk/Photos";
  ASSERT_TRUE(listedAsOnDisk(link)) << "the first listing never matched the disk";
  const auto relink = [&](const fs::path& to) {
    fs::create_directory_symlink(to, home() / "Pictures.new");
    fs::rename(home() / "Pictures.new", link);
  };

  relink(target);
  fs::rename(target, home() / "Disk/Away");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // away a while: the gap is the input
  fs::rename(home() / "Disk/Away", target);
  const auto item = listedAsOnDisk(link);
  ASSERT_TRUE(item) << "the link made again was not followed";
  EXPECT_EQ(downloaded(*item), kept);
  EXPECT_FALSE(createThroughThePhone("made.txt"));
  EXPECT_EQ(testing::readFile(target / "made.txt"), "made through the phone");

  relink(home() / "Disk/Other");
  EXPECT_TRUE(phone_->listingOfTheDisk(link, SteadyClock::now())) << "the link pointed elsewhere was not followed";
}

// A served folder swapped for a link for a few seconds, then put back: refused meanwhile, and
// served again at once when back, not at some later look (the heartbeat is an hour away; the
// ceiling of 5 s is far below the tick that would otherwise find it).
TEST_F(IndexRootPathShapeWithAgentTest, AFolderBrieflyReplacedByALinkIsServedAgainPromptlyOnceBack) {
  const fs::path served = home() / "Served";
  const fs::path away = home() / "Served.away";
  const auto item = listedAsOnDisk(served);
  ASSERT_TRUE(item) << "the first listing never matched the disk";

  fs::rename(served, away);
  fs::create_directory_symlink(home() / "Outside/Served", served);
  EXPECT_TRUE(refusedWithoutShowingOutside("Served", *item, fs::canonical(home().path()) / "Served"))
      << "the link was never refused\n" << agent_->log();

  // Another root goes meanwhile and stays away: the return's log line tells it apart.
  const fs::path docs = home() / "Share/Docs";
  fs::rename(docs, home() / "Share/Docs.away");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a link for a while: the gap is the input
  fs::remove(served);
  fs::rename(away, served);
  EXPECT_TRUE(phone_->listingOfTheDisk(served, SteadyClock::now(), std::chrono::seconds(5)))
      << "the folder back was not served again promptly";
  EXPECT_EQ(downloaded(*item), kept);
  const std::string told = "held again: " + served.string() + "; still refused: " + docs.string() + " (";
  EXPECT_TRUE(testing::eventually([&] { return agent_->log().find(told) != std::string::npos; }, std::chrono::seconds(30)))
      << "the return did not tell which root came back and which stays refused\n" << agent_->log();
}

}  // namespace index_root_path_shape_with_agent_test
}  // namespace kestrova
