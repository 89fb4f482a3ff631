// A served folder that is busy but whose disk answers is no hung folder: downloads a phone reads
// slowly (a phone on a slow link, holding each answer open as long as its bytes trickle out) never
// refuse another request into that folder, from the same phone or another. The agent listens on
// 127.0.0.1; the slow downloads are curl processes reading a big file over plain HTTP with the
// bearer token, at a few kilobytes a second; the other requests come from a paired phone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneAtAddress.h"
#include "core/v3/V3Error.h"
#include "support/Eventually.h"
#include "support/HoldReadsLauncher.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"
#include "support/StandInProcess.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_busy_folder_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneAtAddress;
using namespace std::chrono_literals;

// Far above what the agent needs to answer, far below the slow downloads' length.
constexpr auto answeredWithin = 20s;
// More slow downloads than any bound of requests a folder could set on requests alive.
constexpr int slowDownloads = 12;
// Far more than the socket buffers hold, so that each slow download's answer stays open.
constexpr std::uintmax_t bigFileSize = 256ull * 1024 * 1024;

class IndexBusyFolderWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent inherits this, so its Trash lies in the test's folders, never the user's.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", (trash_ / "xdg-data").c_str(), 1);
  }

  void TearDown() override {
    downloads_.clear();  // ends every curl
    release();
    for (auto& thread : changes_) thread.join();
    client_.reset();
    phone_.reset();
    agent_.reset();
    if (previousDataHome_) {
      ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // Starts the agent serving "Served" (small.txt and a big sparse file) and `roots`, run by
  // `launcher`, and pairs a phone speaking from 127.0.0.2.
  void startAgent(const std::vector<std::string>& roots = {}, const std::vector<std::string>& launcher = {}) {
    agent_ = std::make_unique<testing::RunningAgent>(
        [this, roots](const testing::TemporaryFolder& home) {
          home.write("Served/small.txt", smallBytes);
          fs::resize_file(home.write("Served/big.bin", ""), bigFileSize);  // sparse: made at once
          const auto token = home.write("lan-token", token_, 0600);
          std::vector<std::string> arguments{"--scan-interval", "3600", "--lan-api-token-file", token.string(),
                                             "--lan-api-allow-bearer"};
          for (const auto& root : roots) arguments.insert(arguments.end(), {"--root", root});
          return arguments;
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<testing::PairedPhone>(*agent_, "phone-beside-busy-work");
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    client_ = std::make_unique<PhoneAtAddress>(*phone_, agent_->httpsPort(), "127.0.0.2", sequence_, answeredWithin);
  }

  fs::path flag() const { return markers_ / "slow"; }
  void slowDown() { markers_.write("slow", ""); }
  void release() {
    std::error_code ignored;
    fs::remove(flag(), ignored);
  }

  // The root named `rootName` and the item named `name` in it, once the index lists it.
  struct Listed {
    ItemID root;
    ItemID item;
  };
  std::optional<Listed> listed(const std::string& name, const std::string& rootName = "Served") {
    std::optional<Listed> found;
    testing::eventually(
        [&] {
          try {
            for (const auto& root : client_->client().hello().roots) {
              if (root.displayName != rootName) continue;
              for (const auto& child : client_->client().list(root.rootItemID, std::nullopt, 1000).items) {
                if (child.name == name) found = Listed{root.rootItemID, child.itemID};
              }
            }
          } catch (const std::exception& error) {
            lastProblem_ = error.what();
          }
          if (!found) std::this_thread::sleep_for(100ms);
          return found.has_value();
        },
        60s);
    return found;
  }

  // The file route of `itemID` on the plain listener, which curl reaches with the bearer token.
  std::string itemURL(const ItemID& itemID) const {
    return "http://127.0.0.1:" + std::to_string(agent_->httpPort()) + "/kestrova/v1/items/" + itemID.rawValue();
  }

  // A download of `itemID` by curl at a few kilobytes a second, begun once its answer's head came.
  void startSlowDownload(const ItemID& itemID) {
    const auto headers = agent_->home().write("curl-headers", "Authorization: Bearer " + token_ + "\n", 0600);
    downloads_.push_back(std::make_unique<testing::StandInProcess>(
        "/usr/bin/curl",
        std::vector<std::string>{"-s", "--limit-rate", "4K", "-D", "-", "-o", "/dev/null", "-H", "@" + headers.string(),
                                 "http://127.0.0.1:" + std::to_string(agent_->httpPort()) + "/kestrova/v1/files/" +
                                     itemID.rawValue() + "/content"},
        "curl"));
  }

  static constexpr const char* smallBytes = "small, beside the big one";
  const std::string token_ = "busy-folder-test-token-0123456789abcdef";
  testing::TemporaryFolder markers_;
  testing::TemporaryFolder disk_;
  testing::TemporaryFolder trash_;
  std::optional<std::string> previousDataHome_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  std::shared_ptr<DirectPairedRequestInMemorySequence> sequence_ = std::make_shared<DirectPairedRequestInMemorySequence>();
  std::unique_ptr<PhoneAtAddress> client_;
  std::vector<std::unique_ptr<testing::StandInProcess>> downloads_;
  std::vector<std::thread> changes_;
  std::string lastProblem_;
};

TEST_F(IndexBusyFolderWithAgentTest, SlowDownloadsNeverRefuseAnotherRequestIntoTheirFolder) {
  startAgent();
  const auto big = listed("big.bin");
  const auto small = listed("small.txt");
  ASSERT_TRUE(big && small) << lastProblem_ << "\n" << agent_->log();

  for (int download = 0; download < slowDownloads; ++download) {
    startSlowDownload(big->item);
    // Its answer has begun, and goes on as slowly as curl reads it.
    ASSERT_EQ(downloads_.back()->firstLine().rfind("HTTP/1.1 200", 0), 0u)
        << "slow download " << download << " answered: " << downloads_.back()->firstLine() << "\n" << agent_->log();
  }

  // Every other kind of request into the busy folder is answered as on an idle one.
  const auto download = client_->content(small->item);
  EXPECT_EQ(download.status, 200) << agent_->log();
  EXPECT_EQ(download.bytes, smallBytes);
  try {
    client_->client().create(big->root, "made-beside.txt", V3ItemKind::file, bytesOf("made"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "a create beside the slow downloads failed: " << error.what() << "\n" << agent_->log();
  }
  EXPECT_TRUE(fs::exists(agent_->home() / "Served/made-beside.txt"));
  EXPECT_NO_THROW(client_->client().list(big->root, std::nullopt, 1000)) << agent_->log();
}

// A deletion whose copy into the home Trash takes long but moves (the served folder is a file system
// of its own whose own Trash cannot be made, and each read of the copy is slowed) holds its folder's
// lock: changes into that folder wait for it, and are answered once it is done, while downloads
// from the folder and a change elsewhere in it are answered at once meanwhile. The served file
// system is a tmpfs mounted in the agent's own view of the mounts.
TEST_F(IndexBusyFolderWithAgentTest, ChangesWaitingBehindAMovingTrashCopyRefuseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the served file system needs root";
  const fs::path mounted = disk_ / "Mounted";
  fs::create_directories(mounted);
  // The folder is mounted, then filled, in the agent's view alone; its own Trash is a file.
  const std::string script =
      "set -e; mount -t tmpfs -o size=96m kestrova-test \"$1\"; mkdir \"$1/Docs\" \"$1/Other\"; "
      "head -c 41943040 /dev/zero > \"$1/Docs/doomed.bin\"; printf beside > \"$1/Docs/beside.txt\"; "
      "printf x > \"$1/.Trash-0\"; shift; exec \"$@\"";
  std::vector<std::string> launcher =
      testing::HeldReads{mounted, flag(), markers_ / "reached", "read", std::chrono::milliseconds(100)}.launcher();
  launcher.insert(launcher.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                   script, "sh", mounted.string()});
  startAgent({mounted.string()}, launcher);
  const auto docs = listed("Docs", "Mounted");
  const auto other = listed("Other", "Mounted");
  ASSERT_TRUE(docs && other) << lastProblem_ << "\n" << agent_->log();
  std::optional<ItemID> doomed;
  std::optional<ItemID> beside;
  for (const auto& child : client_->client().list(docs->item, std::nullopt, 1000).items) {
    if (child.name == "doomed.bin") doomed = child.itemID;
    if (child.name == "beside.txt") beside = child.itemID;
  }
  ASSERT_TRUE(doomed && beside) << lastProblem_ << "\n" << agent_->log();

  slowDown();
  std::atomic<bool> deleted{false};
  std::string deletionAnswer;
  changes_.emplace_back([&, url = itemURL(*doomed)] {
    const auto headers = agent_->home().write("delete-headers", "Authorization: Bearer " + token_ + "\n", 0600);
    const testing::StandInProcess curl(
        "/usr/bin/curl", {"-s", "-X", "DELETE", "-o", "/dev/null", "-w", "%{http_code}\n", "-H", "@" + headers.string(), url},
        "curl");
    deletionAnswer = curl.firstLine();
    deleted = deletionAnswer == "200";
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(markers_ / "reached"); }, 30s))
      << "the copy was never slowed\n" << agent_->log();

  // Changes into the folder the copy holds wait for its lock: each from a phone of its own.
  constexpr int waitingChanges = 8;
  std::vector<std::unique_ptr<PhoneAtAddress>> waitingPhones;
  for (int change = 0; change < waitingChanges; ++change) {
    waitingPhones.push_back(std::make_unique<PhoneAtAddress>(*phone_, agent_->httpsPort(), "127.0.0.3", sequence_, 120s));
  }
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  for (int change = 0; change < waitingChanges; ++change) {
    changes_.emplace_back([&, change, folder = docs->item] {
      try {
        waitingPhones[static_cast<std::size_t>(change)]->client().create(
            folder, "waited-" + std::to_string(change) + ".txt", V3ItemKind::file, bytesOf("w"));
        ++created;
      } catch (const std::exception&) {
        ++refused;
      }
    });
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        int sent = 0;
        for (const auto& phone : waitingPhones) sent += phone->requestsSent();
        return sent == waitingChanges;
      },
      30s))
      << "the waiting changes never went out";
  // Meanwhile the folder's files download, and a change elsewhere in it is made.
  for (int round = 0; round < 3; ++round) {
    const auto download = client_->content(*beside);
    EXPECT_EQ(download.status, 200) << "round " << round << "\n" << agent_->log();
    EXPECT_EQ(download.bytes, "beside");
  }
  try {
    client_->client().create(other->item, "elsewhere.txt", V3ItemKind::file, bytesOf("e"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "a create elsewhere in the folder failed: " << error.what() << "\n" << agent_->log();
  }
  EXPECT_FALSE(deleted) << "the copy ended before the checks beside it: it was not slow enough to show anything";

  release();
  for (auto& thread : changes_) thread.join();
  changes_.clear();
  EXPECT_TRUE(deleted) << "the deletion answered " << deletionAnswer << "\n" << agent_->log();
  EXPECT_EQ(created, 8) << refused << " changes waiting behind the moving copy were refused\n" << agent_->log();
}

}  // namespace index_busy_folder_with_agent_test
}  // namespace kestrova
