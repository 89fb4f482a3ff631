// A served root swapped for a symbolic link to a folder outside the roots while the real agent
// process (KestrovaAgent --run with the folder index) serves it: between two requests, and back and
// forth while requests run. No byte and no name from outside the roots may ever be answered, and
// the index must never hold a row of the outside tree.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace root_swap_over_lan_end_to_end_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* outsideMark = "OUTSIDE-THE-ROOTS";

class RootSwapAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override {
    home_.write("Served/data.txt", "served bytes");
    home_.write("Served/Inner/b.txt", "served b");
    // The same names as the served tree, and names of its own: a follow of the link shows either.
    home_.write("Outside/data.txt", outsideMark);
    home_.write("Outside/Inner/b.txt", outsideMark);
    home_.write("Outside/outside-only.txt", outsideMark);
    home_.write("Outside/OutsideFolder/secret.txt", outsideMark);
  }
  std::vector<std::string> extraRunArguments() override {
    home_.write("lan-token", token_, 0600);
    return {"--lan-api-token-file", (home_ / "lan-token").string(), "--lan-api-allow-bearer"};
  }

  // The root's place swapped for a link to Outside, the real folder parked beside it; and back.
  void swapForLink() {
    fs::rename(home_ / "Served", home_ / "Parked");
    fs::create_directory_symlink(home_ / "Outside", home_ / "Served");
  }
  void swapBack() {
    fs::remove(home_ / "Served");
    fs::rename(home_ / "Parked", home_ / "Served");
  }

  // The body of GET .../files/<id>/content by curl over plain HTTP, whatever its status.
  std::string content(const ItemID& itemID) {
    const auto headerFile = home_.write("curl-headers", "Authorization: Bearer " + token_ + "\n", 0600);
    const fs::path body = home_ / "curl-body";
    fs::remove(body);
    testing::runTool(home_.folder("curl"),
                     {"curl", "-s", "--max-time", "30", "-H", "@" + headerFile.string(), "-o", body.string(),
                      "http://127.0.0.1:" + std::to_string(httpPort_) + "/kestrova/v1/files/" + itemID.rawValue() +
                          "/content"});
    return fs::exists(body) ? testing::readFile(body) : std::string();
  }

  // Every name the index lists below `folderID`; a refused listing (the root unavailable) lists none.
  std::vector<std::string> indexedNames(const ItemID& folderID) {
    std::vector<std::string> names;
    try {
      for (const auto& child : listAll(folderID)) {
        names.push_back(child.name);
        if (child.kind != V3ItemKind::file) {
          for (auto& below : indexedNames(child.itemID)) names.push_back(child.name + "/" + below);
        }
      }
    } catch (const std::exception&) {
    }
    return names;
  }

  static bool holdsOutsideName(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name.find("outside-only") != std::string::npos || name.find("OutsideFolder") != std::string::npos) return true;
    }
    return false;
  }

  const std::string token_ = "root-swap-test-token-0123456789abcdef";
};

TEST_F(RootSwapAgent, ASwappedRootNeverAnswersNorIndexesWhatLiesOutside) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;
  const auto data = childNamed(root, "data.txt");
  ASSERT_TRUE(data);
  ASSERT_EQ(content(data->itemID), "served bytes");

  // Between two requests: at once, before the agent's next look at its roots.
  swapForLink();
  EXPECT_EQ(content(data->itemID).find(outsideMark), std::string::npos);
  EXPECT_FALSE(holdsOutsideName(indexedNames(root)));
  swapBack();

  // Back and forth while requests run.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      swapForLink();
      std::this_thread::sleep_for(3ms);
      swapBack();
      std::this_thread::sleep_for(3ms);
    }
  });
  int outsideAnswers = 0;
  int outsideListings = 0;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    if (content(data->itemID).find(outsideMark) != std::string::npos) ++outsideAnswers;
    if (holdsOutsideName(indexedNames(root))) ++outsideListings;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(outsideAnswers, 0);
  EXPECT_EQ(outsideListings, 0);

  // Left swapped across the agent's checks and crawls, then put back: the index never took a row
  // of the outside tree, and the served file is served again.
  swapForLink();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(content(data->itemID).find(outsideMark), std::string::npos);
  EXPECT_FALSE(holdsOutsideName(indexedNames(root)));
  swapBack();
  // The root is served again once the agent has looked at it (its index may have started afresh).
  ItemID servedRoot = root;
  const bool servedAgain = testing::eventually(
      [&] {
        try {
          const auto answer = hello();
          if (answer.roots.size() != 1) return false;
          servedRoot = answer.roots[0].rootItemID;
          const auto again = childNamed(servedRoot, "data.txt");
          return again && content(again->itemID) == "served bytes";
        } catch (const std::exception&) {
          return false;
        }
      },
      90s);
  EXPECT_TRUE(servedAgain) << agentLog();
  EXPECT_FALSE(holdsOutsideName(indexedNames(servedRoot)));
}

}  // namespace root_swap_over_lan_end_to_end_test
}  // namespace kestrova
