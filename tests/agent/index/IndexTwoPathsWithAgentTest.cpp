// One disk folder served under two paths by a running agent: the root "Served", and the root
// "Link", a symbolic link to "Served/sub". Whatever changes in "sub", written by the user's own
// tools in "Served/sub" or made through "Link" by a paired phone, must come to be listed under
// both roots, and the provider snapshot document, kept by the agent's own file-event monitor, must
// come to hold both trees as the disk does. Neither a heartbeat nor a periodic scan falls due (both
// are an hour away): only the agent's own events can bring the changes there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneTreeListing.h"
#include "SnapshotDocumentTree.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_two_paths_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);

class IndexTwoPathsWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([](const testing::TemporaryFolder& home) {
      for (const std::string path : {"top.txt", "sub/keep.txt", "sub/deep/d.txt"}) home.write("Served/" + path, path);
      fs::create_directory_symlink(home / "Served" / "sub", home / "Link");
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                      (home / "Link").string()};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  std::vector<fs::path> roots() const { return {agent_->home() / "Served", agent_->home() / "Link"}; }

  // Both roots come to list the disk, and the document to hold it under both.
  void expectBothRootsFollowTheDisk() {
    const auto changedAt = SteadyClock::now();
    for (const auto& root : roots()) {
      SCOPED_TRACE("root " + root.filename().string());
      EXPECT_TRUE(phone_->listingOfTheDisk(root, changedAt, kPatience));
    }
    const fs::path document = agent_->stateFolder() / "ProviderSnapshot" / "provider-snapshot.json";
    for (const auto& root : roots()) {
      SCOPED_TRACE("root " + root.filename().string() + " in the provider snapshot");
      const auto read = indextest::documentOnceItHoldsTheDisk(document, root, kPatience);
      EXPECT_TRUE(read.equal()) << "the document never held the disk's tree; " << read << "\nthe agent's output:\n"
                                << agent_->log();
    }
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_F(IndexTwoPathsWithAgentTest, ChangesInTheSharedFolderShowUnderBothRoots) {
  for (const auto& root : roots()) {
    ASSERT_TRUE(phone_->listingOfTheDisk(root, SteadyClock::now(), kPatience)) << "the first listing never matched";
  }

  // Written on the disk, under the served folder's own path.
  const auto& home = agent_->home();
  home.write("Served/sub/disk.txt", "written on the disk");
  home.write("Served/sub/deep/more.txt", "written deeper");
  fs::create_directories(home / "Served" / "sub" / "made-on-disk");
  home.write("Served/sub/made-on-disk/m.txt", "in a new folder");
  expectBothRootsFollowTheDisk();

  // Made through the link's root by the phone.
  const auto listed = phone_->listedRecords("Link");
  ASSERT_TRUE(listed);
  const ItemID linkRoot = phone_->rootItemID();
  phone_->client().create(linkRoot, "through-link.txt", V3ItemKind::file, bytesOf("made through the link"));
  const auto made = phone_->client().create(listed->at("deep").itemID, "made-through-link", V3ItemKind::folder,
                                            std::nullopt);
  phone_->client().create(made.itemID, "inside.txt", V3ItemKind::file, bytesOf("inside"));
  ASSERT_TRUE(fs::exists(home / "Served" / "sub" / "deep" / "made-through-link" / "inside.txt"));
  expectBothRootsFollowTheDisk();

  // Later writes too, through either path.
  home.write("Link/later.txt", "later through the link");
  home.write("Served/sub/deep/later.txt", "later on the disk");
  expectBothRootsFollowTheDisk();
}

}  // namespace index_two_paths_with_agent_test
}  // namespace kestrova
