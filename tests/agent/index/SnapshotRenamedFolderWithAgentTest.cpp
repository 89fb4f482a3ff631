// A folder renamed and changed inside at once, the way a shell line does it, below a folder served
// by a running agent: the provider snapshot document, kept up to date by the agent's own file
// events, must come to hold the folder's contents under its new name as the disk holds them.
// Neither a heartbeat nor a periodic scan falls due (both are an hour away), so only the events of
// the change can bring the document there. The test waits for the document, never for a time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SnapshotDocumentTree.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace snapshot_renamed_folder_with_agent_test {

namespace fs = std::filesystem;

TEST(SnapshotRenamedFolderWithAgent, TheDocumentHoldsTheRenamedFolderAsTheDiskDoes) {
  testing::RunningAgent agent([](const testing::TemporaryFolder& home) {
    for (const std::string path : {"a/old.txt", "a/keep/k.txt", "other.txt"}) home.write("Served/" + path, path);
    return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const fs::path served = agent.home() / "Served";
  const fs::path document = agent.stateFolder() / "ProviderSnapshot" / "provider-snapshot.json";
  const auto documentHoldsTheDisk = [&] {
    return indextest::documentOnceItHoldsTheDisk(document, served, std::chrono::seconds(30));
  };
  ASSERT_TRUE(documentHoldsTheDisk().equal()) << "the first scan never held the disk\n" << agent.log();

  // mv a b; printf new > b/new.txt; printf more >> b/old.txt; mkdir b/nd; printf z > b/nd/z.txt
  fs::rename(served / "a", served / "b");
  std::ofstream(served / "b/new.txt") << "new";
  std::ofstream(served / "b/old.txt", std::ios::app) << "more";
  fs::create_directory(served / "b/nd");
  std::ofstream(served / "b/nd/z.txt") << "z";

  const auto read = documentHoldsTheDisk();
  EXPECT_TRUE(read.equal()) << read << "\nthe agent's output:\n" << agent.log();
}

}  // namespace snapshot_renamed_folder_with_agent_test
}  // namespace kestrova
