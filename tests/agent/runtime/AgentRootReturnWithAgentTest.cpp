// A served folder moved away and back while the agent runs, with folders made in it while it lay
// elsewhere: the provider snapshot document must come to hold the files written into those folders
// afterwards through the agent's own file events (heartbeat and periodic scan are an hour away), and
// the trip must not have the journal tell a phone to delete the folder's items (and then create
// them again). Once the trip is short enough for no tick to see the folder gone (a quiet time after
// events longer than the trip), once with a tick that saw it gone before it comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentStatus.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace agent_root_return_with_agent_test {

namespace fs = std::filesystem;

struct Setting {
  const char* name;
  bool waitForATickToSeeItGone;
};

std::ostream& operator<<(std::ostream& out, const Setting& setting) { return out << setting.name; }

const Setting settings[] = {
    {"UnseenByAnyTick", false},
    {"SeenGoneByATick", true},
};

constexpr int kFolders = 6;
constexpr int kFilesPerFolder = 5;
constexpr int kFoldersMadeAway = 4;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AgentRootReturnWithAgentTest : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
      for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
          home.write("Served/folder-" + std::to_string(folder) + "/file-" + std::to_string(file) + ".txt", "x");
        }
      }
      // The quiet time after events sets when a tick follows them: longer than the short trip.
      return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600",
                                      "--file-event-debounce", GetParam().waitForATickToSeeItGone ? "0.2" : "3"};
    });
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
  }

  fs::path document() const { return agent_->stateFolder() / "ProviderSnapshot" / "provider-snapshot.json"; }
  fs::path journal() const { return agent_->stateFolder() / "sync-operations.jsonl"; }
  bool documentNames(const std::string& name) const {
    return readText(document()).find("\"" + name + "\"") != std::string::npos;
  }

  std::unique_ptr<testing::RunningAgent> agent_;
};

TEST_P(AgentRootReturnWithAgentTest, WritesInFoldersMadeWhileAwayReachTheDocumentAndNothingIsDeleted) {
  const auto& home = agent_->home();
  const fs::path served = home / "Served";
  const fs::path away = home / "Away";
  ASSERT_TRUE(testing::eventually([&] { return documentNames("file-4.txt"); })) << "no first snapshot";
  // Settled before the trip: the file-event monitor follows the folder (a file written reaches the
  // document without a scan coming due; one written before its watches were set is not seen, so a
  // probe unseen for a while is followed by another) and the index has ended its first crawl.
  bool settled = false;
  for (int probe = 0; probe < 60 && !settled; ++probe) {
    const std::string name = "probe-" + std::to_string(probe) + ".txt";
    home.write("Served/" + name, "probe");
    settled = testing::eventually([&] { return documentNames(name); }, std::chrono::seconds(5)) &&
              readText(agent_->stateFolder() / "status.json").find("\"state\" : \"ready\"") != std::string::npos;
  }
  ASSERT_TRUE(settled) << "no probe reached the document with the index ready";
  const std::string journalBefore = readText(journal());

  fs::rename(served, away);
  if (GetParam().waitForATickToSeeItGone) {
    // The tick's scan has found the folder missing (its status is written after the scan).
    ASSERT_TRUE(testing::eventually([&] {
      try {
        const auto unavailable = AgentStatus::decode(readText(agent_->stateFolder() / "status.json")).lastScan.unavailableRoots;
        return std::find(unavailable.begin(), unavailable.end(), served.string()) != unavailable.end();
      } catch (const std::exception&) {
        return false;  // read while it was replaced
      }
    })) << agent_->log();
  }
  for (int folder = 0; folder < kFoldersMadeAway; ++folder) {
    fs::create_directories(away / ("made-away-" + std::to_string(folder)) / "deeper");
  }
  // Long enough for the agent's watches to hear of the new folders while the folder is away, short
  // of the quiet time that a tick waits for: the gap is the test's input, not a timing it judges.
  if (!GetParam().waitForATickToSeeItGone) std::this_thread::sleep_for(std::chrono::seconds(1));
  fs::rename(away, served);

  ASSERT_TRUE(testing::eventually([&] {
    for (int folder = 0; folder < kFoldersMadeAway; ++folder) {
      if (!documentNames("made-away-" + std::to_string(folder))) return false;
    }
    return true;
  })) << "the folders made while away never reached the document";
  std::vector<std::string> lateNames;
  for (int folder = 0; folder < kFoldersMadeAway; ++folder) {
    const std::string made = "Served/made-away-" + std::to_string(folder);
    lateNames.push_back("late-" + std::to_string(folder) + ".txt");
    lateNames.push_back("deep-" + std::to_string(folder) + ".txt");
    home.write(made + "/" + lateNames[lateNames.size() - 2], "late");
    home.write(made + "/deeper/" + lateNames.back(), "deep");
  }
  const auto missing = [&] {
    std::string names;
    for (const auto& name : lateNames) {
      if (!documentNames(name)) names += " " + name;
    }
    return names;
  };
  EXPECT_TRUE(testing::eventually([&] { return missing().empty(); }))
      << "written after the return, never in the document:" << missing() << "\n" << agent_->log();

  const std::string journalAfter = readText(journal());
  ASSERT_TRUE(journalAfter.starts_with(journalBefore)) << "the journal was rewritten meanwhile";
  const std::string added = journalAfter.substr(journalBefore.size());
  EXPECT_EQ(added.find("\"delete\""), std::string::npos) << "the trip had the phone delete items:\n" << added;
}

INSTANTIATE_TEST_SUITE_P(Settings, AgentRootReturnWithAgentTest, ::testing::ValuesIn(settings),
                         [](const ::testing::TestParamInfo<Setting>& tested) { return std::string(tested.param.name); });

}  // namespace agent_root_return_with_agent_test
}  // namespace kestrova
