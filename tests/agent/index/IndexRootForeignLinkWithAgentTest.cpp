// Another local user who can write in a folder on the way to a served folder puts a symbolic link
// of its own there: while the agent is stopped, in place of a plain root's parent or of the root
// itself, or while it runs, renamed over a link root the user made. A paired phone must never list,
// download or write anything the other user's link leads to, after a restart as while running, and
// the agent's log names the link and its owner; a link of the user's own re-pointed is followed as
// given. The suite runs as root, which makes the other owner with lchown. Neither a heartbeat nor
// a periodic scan falls due (both are an hour away).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_root_foreign_link_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kept = "keep/k.txt";
constexpr uid_t otherUser = 65534;

class IndexRootForeignLinkWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another owner is made with lchown, which needs root";
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      // Each served folder holds keep/k.txt; where another user's link leads, the same name holds
      // other bytes, beside a private file of that user's.
      for (const std::string served : {"common/Family/Album", "common/Shared", "Disk/Photos"}) {
        home.write(served + "/" + kept, kept);
      }
      for (const std::string outside : {"Private/Family/Album", "Private/Shared", "Private/photos"}) {
        home.write(outside + "/" + kept, "SECRET");
        home.write(outside + "/secret.txt", "SECRET");
      }
      home.write("Disk/Other/other.txt", "other");
      home.folder("shared");
      fs::create_directory_symlink(home / "Disk/Photos", home / "shared/photos");
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600",
                                      "--root", (home / "common/Family/Album").string(),
                                      "--root", (home / "common/Shared").string(),
                                      "--root", (home / "shared/photos").string()};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  const testing::TemporaryFolder& home() const { return agent_->home(); }

  // Puts a link to `to` at `at` as its owner would (`ln -s` beside it, `mv -T` over it).
  void putLink(const fs::path& to, const fs::path& at, uid_t owner) {
    const fs::path made = at.parent_path() / ("." + at.filename().string() + ".new");
    fs::create_directory_symlink(to, made);
    ASSERT_EQ(::lchown(made.c_str(), owner, owner), 0) << made;
    fs::rename(made, at);
  }

  // The item of keep/k.txt once the phone's listing of `root` equals the disk.
  std::optional<ItemID> listedAsOnDisk(const fs::path& root) {
    const auto listed = phone_->listingOfTheDisk(root, SteadyClock::now());
    if (!listed) return std::nullopt;
    return listed->first.at(kept).itemID;
  }

  // Polls the phone's listing of the root named `rootName` and its download of `item` until the
  // agent logs that it refuses `link` as another user's; no read on the way may show what the
  // link leads to. False when the refusal never came.
  bool refusedWithoutShowingOutside(const std::string& rootName, const ItemID& item, const fs::path& link) {
    const std::string refusal =
        link.string() + " is a symbolic link owned by another user (uid " + std::to_string(otherUser) + ")";
    const std::string onItsPath =
        link.string() + " on its path is a symbolic link owned by another user (uid " + std::to_string(otherUser) + ")";
    bool listedOutside = false;
    bool downloadedOutside = false;
    const bool refused = testing::eventually(
        [&] {
          if (const auto records = phone_->listedRecords(rootName)) listedOutside |= records->contains("secret.txt");
          try {
            downloadedOutside |= phone_->content(item) == "SECRET";
          } catch (const std::exception&) {
          }
          const std::string log = agent_->log();
          if (log.find(refusal) != std::string::npos || log.find(onItsPath) != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(30));
    EXPECT_FALSE(listedOutside) << "another user's folder was listed";
    EXPECT_FALSE(downloadedOutside) << "another user's file was downloaded";
    return refused;
  }

  // A create in the root listed last, which the refused root must not take anywhere.
  void expectCreateRefused(const std::vector<fs::path>& nowhere) {
    try {
      phone_->client().create(phone_->rootItemID(), "made-outside.txt", V3ItemKind::file, bytesOf("outside"));
      ADD_FAILURE() << "a create through another user's link was accepted";
    } catch (const std::exception&) {
    }
    for (const auto& folder : nowhere) {
      EXPECT_FALSE(fs::exists(folder / "made-outside.txt")) << "a create landed in " << folder;
    }
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

struct Planted {
  const char* name;
  const char* root;     // the served folder's path below the home folder, as given
  const char* swapped;  // the folder on its way that another user's link replaces
  const char* outside;  // where that link leads
  const char* reached;  // the served folder's place through the link, below the home folder
};

std::ostream& operator<<(std::ostream& out, const Planted& planted) { return out << planted.name; }

class IndexRootForeignLinkPlantedWhileStoppedWithAgentTest : public IndexRootForeignLinkWithAgentTest,
                                                             public ::testing::WithParamInterface<Planted> {};

// Nothing the agent recorded before the stop survives it: the walk at the next start judges the
// link it finds by its owner, and serves the true folder once it is back.
TEST_P(IndexRootForeignLinkPlantedWhileStoppedWithAgentTest, NothingTheLinkLeadsToIsServedAfterTheStart) {
  const Planted& planted = GetParam();
  const fs::path root = home() / planted.root;
  const fs::path swapped = home() / planted.swapped;
  const fs::path away = home() / (std::string(planted.swapped) + ".away");
  const auto item = listedAsOnDisk(root);
  ASSERT_TRUE(item) << "the first listing never matched the disk";

  ASSERT_TRUE(agent_->restart([&] {
    fs::rename(swapped, away);
    putLink(home() / planted.outside, swapped, otherUser);
  })) << agent_->problem();
  EXPECT_TRUE(refusedWithoutShowingOutside(root.filename().string(), *item,
                                           fs::canonical(home().path()) / planted.swapped))
      << "the link was never refused\n" << agent_->log();
  // Where the true folder waits meanwhile.
  const fs::path parked = away / root.lexically_relative(swapped);
  expectCreateRefused({home() / planted.reached, parked});

  fs::remove(swapped);
  fs::rename(away, swapped);
  const auto back = listedAsOnDisk(root);
  ASSERT_TRUE(back) << "the true folder was not served again";
  std::string refusal;
  EXPECT_EQ(phone_->contentOnceServed(*back, refusal), kept) << refusal;
}

const Planted plantedWhileStopped[] = {
    {"AtAPlainRootsParent", "common/Family/Album", "common/Family", "Private/Family", "Private/Family/Album"},
    {"AtAPlainRoot", "common/Shared", "common/Shared", "Private/Shared", "Private/Shared"},
};

INSTANTIATE_TEST_SUITE_P(Places, IndexRootForeignLinkPlantedWhileStoppedWithAgentTest,
                         ::testing::ValuesIn(plantedWhileStopped),
                         [](const ::testing::TestParamInfo<Planted>& tested) { return std::string(tested.param.name); });

// The user's own link root, in a folder another user can write: that user's link renamed over it
// is refused although the name was recorded a link, and the user's own link pointed elsewhere
// afterwards is followed.
TEST_F(IndexRootForeignLinkWithAgentTest, AnotherUsersLinkRenamedOverALinkRootIsRefusedAndTheUsersOwnFollowed) {
  const fs::path link = home() / "shared/photos";
  const auto item = listedAsOnDisk(link);
  ASSERT_TRUE(item) << "the first listing never matched the disk";

  putLink(home() / "Private/photos", link, otherUser);
  EXPECT_TRUE(refusedWithoutShowingOutside("photos", *item, fs::canonical(home() / "shared") / "photos"))
      << "the link was never refused\n" << agent_->log();
  expectCreateRefused({home() / "Private/photos", home() / "Disk/Photos"});

  putLink(home() / "Disk/Other", link, ::geteuid());
  const auto listed = phone_->listingOfTheDisk(link, SteadyClock::now());
  ASSERT_TRUE(listed) << "the user's own link pointed elsewhere was not followed";
  std::string refusal;
  EXPECT_EQ(phone_->contentOnceServed(listed->first.at("other.txt").itemID, refusal), "other") << refusal;
}

}  // namespace index_root_foreign_link_with_agent_test
}  // namespace kestrova
