// A served folder inside another, both served by a running agent: "Served" and "Served/inner". The
// disk folder "inner" is listed under both roots, so whatever changes in it, made by the user's own
// tools or through either root by a paired phone, must come to be listed by both, and each root's
// change feed, replayed from before the change, must end in the same tree as its fresh listing.
// The provider snapshot document, kept by the agent's own file-event monitor, must come to hold the
// same trees. Where the inner folder goes away, whatever the outer root holds at its name is the
// outer root's own, served and written through it. Neither a heartbeat nor a periodic scan falls
// due (both are an hour away): only the agent's own events can bring them there. The tests wait
// for the listings, never for a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PhoneTreeListing.h"
#include "SnapshotDocumentTree.h"
#include "core/v3/V3Error.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_nested_roots_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

class IndexNestedRootsWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([](const testing::TemporaryFolder& home) {
      for (const std::string path : {"docs/a.txt", "inner/keep/k.txt", "inner/old.txt", "inner/deep/er/e.txt"}) {
        home.write("Served/" + path, path);
      }
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                      (home / "Served" / "inner").string()};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  fs::path outer() const { return agent_->home() / "Served"; }
  fs::path inner() const { return outer() / "inner"; }
  std::vector<fs::path> roots() const { return {outer(), inner()}; }

  // Each root's listing once it equals the disk, in the order of roots().
  std::vector<indextest::ListedRecords> listingsOfTheDisk() {
    std::vector<indextest::ListedRecords> listings;
    for (const auto& root : roots()) {
      const auto listed = phone_->listingOfTheDisk(root, SteadyClock::now());
      if (!listed) return {};
      listings.push_back(listed->first);
    }
    return listings;
  }

  // Every root comes to list the disk, and its feed replayed over `before` from `since` ends there.
  void expectBothRootsFollowTheDisk(const std::vector<indextest::ListedRecords>& before, const V3Anchor& since) {
    const auto changedAt = SteadyClock::now();
    for (std::size_t at = 0; at < roots().size(); ++at) {
      SCOPED_TRACE("root " + roots()[at].filename().string());
      const auto after = phone_->listingOfTheDisk(roots()[at], changedAt);
      ASSERT_TRUE(after);
      EXPECT_EQ(phone_->replayedFeed(before[at], since), indextest::identifiersOf(after->first))
          << "the replayed feed and a fresh listing differ";
    }
    const fs::path document = agent_->stateFolder() / "ProviderSnapshot" / "provider-snapshot.json";
    for (const auto& root : roots()) {
      SCOPED_TRACE("root " + root.filename().string() + " in the provider snapshot");
      const auto read = indextest::documentOnceItHoldsTheDisk(document, root, std::chrono::seconds(60));
      EXPECT_TRUE(read.equal()) << "the document never held the disk's tree; " << read << "\nthe agent's output:\n"
                                << agent_->log();
    }
  }

  // Waits until hello lists the inner root, or no longer does: the index then serves the roots
  // that lead to a folder now. False when it never comes to.
  bool innerRootListed(bool listed) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < deadline) {
      try {
        const auto roots = phone_->client().hello().roots;
        const bool found =
            std::any_of(roots.begin(), roots.end(), [](const V3Root& root) { return root.displayName == "inner"; });
        if (found == listed && !roots.empty()) return true;
      } catch (const std::exception&) {
        // Asked again: the index may be replaced meanwhile.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "hello never came to " << (listed ? "list" : "leave out") << " the inner root\n" << agent_->log();
    return false;
  }

  ItemID rootItemID(const std::string& name) {
    const auto hello = phone_->client().hello();
    const auto root = std::find_if(hello.roots.begin(), hello.roots.end(),
                                   [&](const V3Root& served) { return served.displayName == name; });
    if (root == hello.roots.end()) {
      ADD_FAILURE() << "no served root named " << name;
      return ItemID("item-root-unknown");
    }
    return root->rootItemID;
  }

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_F(IndexNestedRootsWithAgentTest, ChangesInTheInnerFolderAreListedUnderBothRoots) {
  const auto before = listingsOfTheDisk();
  ASSERT_EQ(before.size(), 2u) << "the listings before the changes never matched the disk";
  const V3Anchor since = phone_->client().hello().anchor;

  const auto& home = agent_->home();
  fs::create_directories(inner() / "made" / "deeper");
  home.write("Served/inner/made/f.txt", "made");
  fs::rename(inner() / "keep", inner() / "kept");
  home.write("Served/inner/new.txt", "new");
  fs::rename(inner() / "deep" / "er", inner() / "made" / "er");
  fs::remove(inner() / "old.txt");
  fs::remove_all(inner() / "deep");

  expectBothRootsFollowTheDisk(before, since);
}

TEST_F(IndexNestedRootsWithAgentTest, ACreateThroughEitherRootIsListedUnderTheOther) {
  const auto before = listingsOfTheDisk();
  ASSERT_EQ(before.size(), 2u) << "the listings before the creates never matched the disk";
  const V3Anchor since = phone_->client().hello().anchor;

  // Through the inner root, at its top; through the outer root, in its folder "inner".
  const ItemID innerRoot = rootItemID("inner");
  phone_->client().create(innerRoot, "through-inner.txt", V3ItemKind::file, bytesOf("inner"));
  const ItemID innerFolderOfOuter = before[0].at("inner").itemID;
  const auto made = phone_->client().create(innerFolderOfOuter, "through-outer", V3ItemKind::folder, std::nullopt);
  phone_->client().create(made.itemID, "inside.txt", V3ItemKind::file, bytesOf("outer"));
  ASSERT_TRUE(fs::exists(inner() / "through-inner.txt"));
  ASSERT_TRUE(fs::exists(inner() / "through-outer" / "inside.txt"));

  expectBothRootsFollowTheDisk(before, since);
}

TEST_F(IndexNestedRootsWithAgentTest, AFileWhereTheInnerFolderWasIsServedThroughTheOuterRoot) {
  ASSERT_EQ(listingsOfTheDisk().size(), 2u) << "the listings before the change never matched the disk";
  fs::remove_all(inner());
  agent_->home().write("Served/inner", "the outer root's own file");
  ASSERT_TRUE(innerRootListed(false));

  const auto listed = phone_->listingOfTheDisk(outer(), SteadyClock::now());
  ASSERT_TRUE(listed);
  const V3ItemRecord& file = listed->first.at("inner");
  try {
    EXPECT_EQ(phone_->content(file.itemID), "the outer root's own file");
  } catch (const std::exception& refusal) {
    ADD_FAILURE() << "the download was refused: " << refusal.what() << "\n" << agent_->log();
  }
}

TEST_F(IndexNestedRootsWithAgentTest, AFolderCreatedWhereTheInnerFolderWasIsTheOuterRootsOwn) {
  ASSERT_EQ(listingsOfTheDisk().size(), 2u) << "the listings before the change never matched the disk";
  const fs::path away = agent_->home() / "inner-away";
  fs::rename(inner(), away);
  ASSERT_TRUE(innerRootListed(false));
  ASSERT_TRUE(phone_->listingOfTheDisk(outer(), SteadyClock::now()));

  try {
    phone_->client().create(rootItemID("Served"), "inner", V3ItemKind::folder, std::nullopt);
  } catch (const V3Error& refusal) {
    // The folder made there brings the inner root back, and the index is made anew with it: a
    // create whose record the index it went to refused is left in place, and the phone's resend
    // then finds the name taken by the folder it made.
    if (refusal.code != V3ErrorCode::nameExists || !fs::is_directory(inner())) {
      FAIL() << "the folder's create was refused: " << refusal.what() << "\n" << agent_->log();
    }
  } catch (const std::exception& refusal) {
    FAIL() << "the folder's create was refused: " << refusal.what() << "\n" << agent_->log();
  }
  ASSERT_TRUE(fs::is_directory(inner()));
  // The folder made there is served as the inner root again too; once both list it, a file
  // created in it through the outer root lands there.
  ASSERT_TRUE(innerRootListed(true));
  const auto made = listingsOfTheDisk();
  ASSERT_EQ(made.size(), 2u);
  try {
    phone_->client().create(made[0].at("inner").itemID, "inside.txt", V3ItemKind::file, bytesOf("inside"));
  } catch (const std::exception& refusal) {
    FAIL() << "the file's create was refused: " << refusal.what() << "\n" << agent_->log();
  }
  EXPECT_TRUE(fs::exists(inner() / "inside.txt"));
  EXPECT_FALSE(fs::exists(away / "inside.txt"));
  const auto listed = phone_->listingOfTheDisk(outer(), SteadyClock::now());
  ASSERT_TRUE(listed);
  EXPECT_EQ(phone_->content(listed->first.at("inner/inside.txt").itemID), "inside");
}

}  // namespace index_nested_roots_with_agent_test
}  // namespace kestrova
