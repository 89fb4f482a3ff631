// Phones upload into a served folder whose every call is slow but answers (each one just under the
// patience, as on a slow USB disk or a share over a slow link): each call of an upload's steps (its
// commit's rename, checks and flushes) moves the upload on, so the folder is never taken for one
// that does not answer. No upload and no listing beside them is refused as unavailable, and
// status.json never tells the folder so. The slow disk is the held-reads preload's delay.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServedWritesWithAgent.h"
#include "agent/index/ServedFolderStatusWatch.h"
#include "platform/files/ServedDiskCalls.h"
#include "support/HoldReadsLauncher.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace slow_disk_writes_with_agent_test {

namespace fs = std::filesystem;
using filestest::outcomeOf;
using filestest::patternedBytes;
using filestest::WriteOutcome;
using namespace std::chrono_literals;

// Each call on the folder's disk, a look or an open: a step of two of them already lasts longer
// than the patience.
constexpr auto slowCall = 1200ms;
static_assert(slowCall < ServedDiskCalls::defaultPatience && 2 * slowCall > ServedDiskCalls::defaultPatience);

class SlowDiskWritesWithAgentTest : public filestest::ServedWritesWithAgent {
 protected:
  void SetUp() override {
    disk_.write("Slowed/replaced-over-v3.txt", "before");
    disk_.write("Slowed/replaced-over-file-route.txt", "before");
    startAgent(disk_.folder("Slowed"),
               testing::HeldReads{disk_ / "Slowed", markers_ / "slow", markers_ / "reached", "", slowCall}.launcher());
  }
  void TearDown() override {
    stopListing();
    lister_.reset();
    watch_.reset();
    ServedWritesWithAgent::TearDown();
  }

  // Lists the served folder over and over, as another phone does, from a phone of its own, keeping
  // the first listing refused as unavailable.
  void startListing() {
    lister_ = std::make_unique<indextest::PhoneTreeListing>(*agent_, "phone-listing-beside");
    ASSERT_TRUE(lister_->paired()) << lister_->problem();
    listing_ = std::thread([this, root = phone_->rootItemID()] {
      while (!stopListing_) {
        try {
          lister_->client().list(root, std::nullopt, 1000);
          ++listings_;
        } catch (const V3Error& error) {
          if (error.code == V3ErrorCode::rootUnavailable) {
            std::lock_guard guard(lock_);
            if (!listingRefusal_) listingRefusal_ = error.what();
          }
        } catch (const std::exception&) {
          // A request cut short is no refusal of the folder.
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void stopListing() {
    stopListing_ = true;
    if (listing_.joinable()) listing_.join();
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  std::unique_ptr<indextest::NotAnsweringWatch> watch_;
  std::unique_ptr<indextest::PhoneTreeListing> lister_;
  std::thread listing_;
  std::atomic<bool> stopListing_{false};
  std::atomic<int> listings_{0};
  std::mutex lock_;  // guards listingRefusal_
  std::optional<std::string> listingRefusal_;
};

// Disabled while a folder whose every call is slow still drops out of the index's served folders
// during the uploads (its listings then answer notFound) and an upload's commit outlasts the phone's
// ten-second wait: held roots already stay held while their disk moves (RootDirectories::hold).
TEST_F(SlowDiskWritesWithAgentTest, DISABLED_UploadsIntoAFolderWhoseEveryCallIsSlowAreNeverRefused) {
  const auto records = listedOnceIndexed();
  ASSERT_TRUE(records.contains("replaced-over-v3.txt") && records.contains("replaced-over-file-route.txt"));
  const ItemID root = phone_->rootItemID();
  const std::string uploaded = patternedBytes(200 * 1024, 1);
  const std::string replacedOverV3 = patternedBytes(50 * 1024, 2);
  const std::string replacedOverFileRoute = patternedBytes(30 * 1024, 3);
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* name;
    const std::string& bytes;
  };
  const Case cases[] = {
      {"a new file uploaded over V3", [&] { uploadOverV3(root, "uploaded.bin", uploaded); }, "uploaded.bin", uploaded},
      {"a file replaced by an upload over V3",
       [&] { uploadOverV3(root, "ignored", replacedOverV3, records.at("replaced-over-v3.txt").itemID); },
       "replaced-over-v3.txt", replacedOverV3},
      {"a file replaced over the file routes",
       [&] {
         fileRoutes_->replaceFileContent(records.at("replaced-over-file-route.txt").itemID,
                                         bytesOf(replacedOverFileRoute), std::nullopt);
       },
       "replaced-over-file-route.txt", replacedOverFileRoute},
  };

  watch_ = std::make_unique<indextest::NotAnsweringWatch>(agent_->stateFolder(), served_);
  markers_.write("slow", "");
  ASSERT_NO_FATAL_FAILURE(startListing());
  for (const auto& c : cases) {
    const WriteOutcome outcome = outcomeOf(c.write);
    EXPECT_TRUE(outcome.done) << c.what << ": " << outcome.problem << "\n" << agent_->log();
    EXPECT_TRUE(testing::readFile(served_ / c.name) == c.bytes) << c.what << ": the disk does not hold its bytes";
  }
  stopListing();
  EXPECT_TRUE(fs::exists(markers_ / "reached")) << "no call was slowed";
  EXPECT_GT(listings_, 0) << "no listing was answered beside the uploads";
  EXPECT_FALSE(listingRefusal_) << "a listing was refused: " << *listingRefusal_ << "\n" << agent_->log();
  EXPECT_FALSE(watch_->seen()) << "status.json told the folder as not answering:\n" << watch_->firstTelling();
}

}  // namespace slow_disk_writes_with_agent_test
}  // namespace kestrova
