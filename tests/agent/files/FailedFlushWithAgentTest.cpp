// A served folder whose disk fails to flush its entries (fsync of the folder answers EIO, a preload
// in the agent: support/preload/FailFolderFlush.cpp): a change whose new name may not survive a
// crash is no change done. Each of the phone's writes there is refused as the disk's failure, over
// V3 and over the file routes, and logged; what it placed is taken back where it can be, and once
// the disk flushes again the same writes go through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ServedWritesWithAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace failed_flush_with_agent_test {

namespace fs = std::filesystem;
using filestest::outcomeOf;
using filestest::patternedBytes;
using filestest::WriteOutcome;

class FailedFlushWithAgentTest : public filestest::ServedWritesWithAgent {
 protected:
  void SetUp() override {
    disk_.write("Flushing/replaced.txt", "before the replace");
    const fs::path served = fs::canonical(disk_.folder("Flushing"));
    std::string sanitizerOptions = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0') {
      sanitizerOptions = std::string(options) + ":" + sanitizerOptions;
    }
    startAgent(served, {"/usr/bin/env", std::string("LD_PRELOAD=") + KESTROVA_FAIL_FOLDER_FLUSH_PRELOAD,
                        "ASAN_OPTIONS=" + sanitizerOptions, "KESTROVA_FAIL_FLUSH_UNDER=" + served.string(),
                        "KESTROVA_FAIL_FLUSH_WHILE=" + (markers_ / "failing").string(),
                        "KESTROVA_FAIL_FLUSH_REACHED=" + (markers_ / "reached").string()});
  }

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
};

TEST_F(FailedFlushWithAgentTest, AWriteWhoseFolderFailsItsFlushIsNeverAnsweredAsDone) {
  const auto records = listedOnceIndexed();
  ASSERT_TRUE(records.contains("replaced.txt"));
  const ItemID root = phone_->rootItemID();
  const ItemID replaced = records.at("replaced.txt").itemID;
  const std::string uploaded = patternedBytes(300 * 1024, 1);
  const std::string replacement = patternedBytes(20 * 1024, 2);

  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<bool()> done;  // whether the disk holds the write
  };
  const auto holds = [&](const char* name, const std::string& bytes) {
    return [this, name, bytes] { return fs::exists(served_ / name) && testing::readFile(served_ / name) == bytes; };
  };
  const Case cases[] = {
      {"a file created over V3",
       [&] { phone_->client().create(root, "inline.txt", V3ItemKind::file, bytesOf(std::string("inline"))); },
       holds("inline.txt", "inline")},
      {"a folder created over V3", [&] { phone_->client().create(root, "Album", V3ItemKind::folder, std::nullopt); },
       [&] { return fs::is_directory(served_ / "Album"); }},
      {"a new file uploaded over V3", [&] { uploadOverV3(root, "uploaded.bin", uploaded); },
       holds("uploaded.bin", uploaded)},
      {"a file replaced over the file routes",
       [&] { fileRoutes_->replaceFileContent(replaced, bytesOf(replacement), std::nullopt); },
       holds("replaced.txt", replacement)},
  };

  markers_.write("failing", "");
  for (const auto& c : cases) {
    const WriteOutcome outcome = outcomeOf(c.write);
    EXPECT_FALSE(outcome.done) << c.what << " was answered as done though its folder was not flushed";
    // The disk's failure, told as the agent's own: never a refusal the phone would take as its fault.
    EXPECT_TRUE(outcome.refusal == V3ErrorCode::internalError || outcome.status == 500)
        << c.what << ": " << outcome.problem;
  }
  EXPECT_TRUE(fs::exists(markers_ / "reached")) << "no flush of the folder failed\n" << agent_->log();
  // What a refused create or upload placed was taken back; the replace cannot be.
  EXPECT_FALSE(fs::exists(served_ / "inline.txt"));
  EXPECT_FALSE(fs::exists(served_ / "Album"));
  EXPECT_FALSE(fs::exists(served_ / "uploaded.bin"));
  const std::string log = agent_->log();
  EXPECT_NE(log.find("V3 change failed on the served disk"), std::string::npos) << log;
  EXPECT_NE(log.find("LAN API request failed"), std::string::npos) << log;

  // Once the folder flushes again, each write asked again is done.
  fs::remove(markers_ / "failing");
  for (const auto& c : cases) {
    const WriteOutcome outcome = outcomeOf(c.write);
    EXPECT_TRUE(outcome.done) << c.what << ": " << outcome.problem << "\n" << agent_->log();
    EXPECT_TRUE(c.done()) << c.what;
  }
}

}  // namespace failed_flush_with_agent_test
}  // namespace kestrova
