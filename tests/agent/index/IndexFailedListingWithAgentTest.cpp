// A folder whose reading fails part-way, as a disk reporting errors (EIO from readdir, or from the
// examination of an entry) or a chmod 000 landing in the middle of a listing makes it: the listing
// it gives is not the folder's content. A paired phone must never be shown fewer files than the disk
// holds, neither for a folder listed for the first time (it is refused as unavailable meanwhile)
// nor for one listed before (it keeps what it held, as when the agent verifies the index after a
// restart); and once the disk answers again the folder is listed in full, with no event to bring
// it, nor a heartbeat or a periodic scan (both are an hour away). The agent runs without the power to
// read past permissions, as a user's agent does; the errors are the held-reads preload's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PhoneTreeListing.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/HoldReadsLauncher.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_failed_listing_with_agent_test {

namespace fs = std::filesystem;
using indextest::ListedRecords;
using indextest::PathTree;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr int filesInTheBox = 300;

enum class Listing {
  first,         // the folder comes into the served folder while its disk fails
  verification,  // listed before; the agent restarts while its disk fails, and verifies the index
};

struct Case {
  const char* name;
  const char* failing;  // below the served folder, at or under which the calls fail
  const char* calls;    // the calls that fail
  long after;           // calls that go through before the first failure
  Listing listing;
  bool shut = false;    // rather than failing, the calls wait while the folder is made 000
};

const Case cases[] = {
    {"EntryReadFailsInAFirstListing", "Box", "readdir", 50, Listing::first},
    {"EntryExaminationFailsInAFirstListing", "Box", "statx", 100, Listing::first},
    {"EntryReadFailsInAVerificationListing", "Box", "readdir", 50, Listing::verification},
    {"EntryExaminationFailsInAVerificationListing", "Box", "statx", 100, Listing::verification},
    {"ServedFolderReadFailsInAVerificationListing", "", "readdir", 0, Listing::verification},
    {"ShutMidwayThroughAFirstListing", "Box", "statx", 100, Listing::first, true},
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Paths the disk holds in a folder that the phone's listing shows (the served folder's own
// included) but that the listing lacks: what a phone would take for deleted, or for all there is.
// An entry new in a folder that was there before (`before`) is left out: the agent hears of it a
// moment later. A folder new since then is not: shown at all, it is shown whole.
std::vector<std::string> lackingInShownFolders(const PathTree& disk, const PathTree& before,
                                               const ListedRecords& listed) {
  std::vector<std::string> lacking;
  for (const auto& [path, entry] : disk) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const bool folderShown = folder.empty() || listed.contains(folder);
    const bool folderNew = !folder.empty() && !before.contains(folder);
    if (folderShown && (before.contains(path) || folderNew) && !listed.contains(path)) lacking.push_back(path);
  }
  return lacking;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class IndexFailedListingWithAgentTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder the agent may not read needs an agent without root's powers";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "running as root without setpriv to start the agent unprivileged";
    const Case& c = GetParam();
    disk_.write("Shelf/top.txt", "top");
    // Made beside the served folder and moved in whole: a listing of it is then always of all of it.
    for (int file = 0; file < filesInTheBox; ++file) {
      char name[32];
      std::snprintf(name, sizeof name, "Box/file-%03d.txt", file);
      disk_.write(name, "in the box");
    }
    if (c.listing == Listing::verification) fs::rename(disk_ / "Box", shelf() / "Box");

    testing::HeldReads reads{failingFolder(), markers_ / "flag", markers_ / "reached", c.calls, std::nullopt};
    reads.failing = !c.shut;
    reads.after = c.after;
    std::vector<std::string> launcher{setpriv, "--inh-caps=-dac_override,-dac_read_search",
                                      "--bounding-set=-dac_override,-dac_read_search", "--"};
    for (auto& part : reads.launcher()) launcher.push_back(std::move(part));
    agent_ = std::make_unique<testing::RunningAgent>(
        [this](const testing::TemporaryFolder&) {
          return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                          shelf().string()};
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<PhoneTreeListing>(*agent_);
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
  }

  void TearDown() override {
    // Whatever failed, the disk answers again, so that the agent's calls end.
    std::error_code ignored;
    fs::remove(markers_ / "flag", ignored);
    phone_.reset();
    agent_.reset();
  }

  fs::path shelf() const { return disk_ / "Shelf"; }
  fs::path box() const { return shelf() / "Box"; }
  fs::path failingFolder() const { return *GetParam().failing != '\0' ? shelf() / GetParam().failing : shelf(); }
  std::string cannotList() const { return "index: cannot list " + failingFolder().string() + " ("; }

  // Lists the served folder as the phone does, and adds a failure when the listing lacks anything
  // the disk holds in a folder it shows; false then.
  bool neverFewerThanTheDisk() {
    const PathTree disk = indextest::diskTree(shelf());
    const auto listed = phone_->listedRecords("Shelf");
    if (!listed) return true;  // refused (the box unavailable), or the agent not ready yet
    const auto lacking = lackingInShownFolders(disk, before_, *listed);
    if (lacking.empty()) return true;
    ADD_FAILURE() << "the phone was shown " << lacking.size() << " fewer entries than the disk holds, "
                  << lacking.front() << " among them\n" << agent_->log();
    return false;
  }

  // Waits until the agent has met the failing listing (it logs it), checking the phone's listing
  // all along; false, with a failure added, when the phone saw fewer files or nothing was logged.
  bool failureMetWithTheContentKept() {
    bool kept = true;
    const bool logged = testing::eventually([&] {
      kept = neverFewerThanTheDisk();
      return !kept || agent_->log().find(cannotList()) != std::string::npos;
    });
    if (!kept) return false;
    EXPECT_TRUE(logged) << "the agent never told of the listing it could not make\n" << agent_->log();
    return logged && neverFewerThanTheDisk();
  }

  // Asks for the box itself, once its listing failed: a folder never listed in full must be
  // refused as unavailable, never answered with what it has.
  void expectTheBoxRefusedAsUnavailable() {
    // Its folder shows it once the agent has taken in its arrival, which may come a moment after
    // its own listing failed.
    std::optional<ItemID> boxID;
    std::string shown;
    testing::eventually([&] {
      shown.clear();
      try {
        for (const auto& child : phone_->client().list(phone_->rootItemID(), std::nullopt, 1000).items) {
          if (child.name == "Box") boxID = child.itemID;
          shown += " " + child.name;
        }
      } catch (const std::exception& refusal) {
        shown = std::string(" (refused: ") + refusal.what() + ")";
      }
      return boxID.has_value();
    });
    ASSERT_TRUE(boxID) << "the box was met, but is not among what its folder holds:" << shown << "\n"
                       << agent_->log();
    try {
      const auto page = phone_->client().list(*boxID, std::nullopt, 1000);
      ADD_FAILURE() << "the box was listed with " << page.items.size() << " of " << filesInTheBox << " files";
    } catch (const V3Error& error) {
      EXPECT_EQ(error.code, V3ErrorCode::rootUnavailable) << error.what();
    }
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  PathTree before_;  // the disk as the phone listed it before the failures began
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<PhoneTreeListing> phone_;
};

TEST_P(IndexFailedListingWithAgentTest, NeverShowsFewerFilesThanTheDiskAndListsThemAllOnceItAnswers) {
  const Case& c = GetParam();
  ASSERT_TRUE(phone_->listingOfTheDisk(shelf(), SteadyClock::now())) << "the first crawl did not finish";
  before_ = indextest::diskTree(shelf());

  markers_.write("flag", "");
  if (c.listing == Listing::first) {
    fs::rename(disk_ / "Box", box());
  } else {
    ASSERT_TRUE(agent_->restart()) << agent_->problem();
  }
  if (c.shut) {
    // A call of the listing waits; the folder is shut under it, and the listing goes on.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(markers_ / "reached"); })) << agent_->log();
    ASSERT_EQ(::chmod(box().c_str(), 0), 0);
    fs::remove(markers_ / "flag");
  }

  ASSERT_TRUE(failureMetWithTheContentKept());
  ASSERT_TRUE(fs::exists(markers_ / "reached")) << "no call failed";
  if (c.listing == Listing::first) expectTheBoxRefusedAsUnavailable();

  // The disk answers again (the mode allows the agent again): nothing else happens on it.
  if (c.shut) {
    ASSERT_EQ(::chmod(box().c_str(), 0755), 0);
  } else {
    fs::remove(markers_ / "flag");
  }
  ASSERT_TRUE(phone_->listingOfTheDisk(shelf(), SteadyClock::now()));
  const std::string listedAgain = "index: listed " + failingFolder().string() + " again";
  EXPECT_TRUE(testing::eventually([&] { return agent_->log().find(listedAgain) != std::string::npos; }))
      << failingFolder() << " was never listed again\n" << agent_->log();
  EXPECT_TRUE(neverFewerThanTheDisk());
  EXPECT_EQ(occurrences(agent_->log(), cannotList()), 1u) << "told once per failure, not once per try\n"
                                                           << agent_->log();
}

INSTANTIATE_TEST_SUITE_P(Failures, IndexFailedListingWithAgentTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

}  // namespace index_failed_listing_with_agent_test
}  // namespace kestrova
