// A phone's requests into one served folder whose disk hangs (a shim preloaded into the agent holds
// every look below one folder of it, or only the reads of its files' bytes, while a flag file
// exists) are that folder's trouble alone: they never take the connection places, the threads or
// the timed reads that the other folder's requests need, from any address, and a request into the
// folder that hangs is told at once that its root is unavailable rather than left waiting with the
// disk. The agent listens on 127.0.0.1; a client speaking from 127.0.0.2 is another peer to it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PhoneAtAddress.h"
#include "core/v3/V3Error.h"
#include "phone/lan/DirectLanMutationClient.h"
#include "platform/process/ReusedThreads.h"
#include "support/Eventually.h"
#include "support/HoldReadsLauncher.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_hung_folder_requests_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneAtAddress;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Far below the hold, which lasts until the test ends it, and far above what the agent needs.
constexpr auto goesOnWithin = 20s;
// A held request is answered once the disk answers, whenever the test lets it.
constexpr auto heldAnswerWithin = 120s;
constexpr const char* secondAddress = "127.0.0.2";

class IndexHungFolderRequestsWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent inherits this, so its Trash lies in the test's folders, never the user's.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
    ::setenv("XDG_DATA_HOME", (trash_ / "xdg-data").c_str(), 1);
  }

  void TearDown() override {
    // Whatever failed, the disk answers again, so that the held requests and the agent end.
    release();
    for (auto& thread : held_) thread.join();
    firstHeld_.reset();
    secondHeld_.reset();
    first_.reset();
    second_.reset();
    phone_.reset();
    agent_.reset();
    if (previousDataHome_) {
      ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // Starts the agent serving "Served" (with b.txt) and "Hanging" as the test wrote it, holding the
  // looks at `heldPath` (those named in `heldCalls`; every look when empty) while the flag is up,
  // and pairs a phone with a client at each address.
  // With `roots`, those are served in place of "Hanging".
  void startAgent(const fs::path& heldPath, const std::string& heldCalls, std::vector<fs::path> roots = {}) {
    const std::vector<std::string> launcher =
        testing::HeldReads{heldPath, flag(), reached(), heldCalls, std::nullopt}.launcher();
    if (roots.empty()) roots.push_back(hanging());
    agent_ = std::make_unique<testing::RunningAgent>(
        [roots](const testing::TemporaryFolder& home) {
          home.write("Served/b.txt", otherFilesBytes);
          std::vector<std::string> arguments{"--scan-interval", "3600"};
          for (const auto& root : roots) {
            arguments.push_back("--root");
            arguments.push_back(root.string());
          }
          return arguments;
        },
        launcher);
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    phone_ = std::make_unique<testing::PairedPhone>(*agent_, "phone-at-two-addresses");
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    const auto at = [&](const char* address, std::chrono::seconds within) {
      return std::make_unique<PhoneAtAddress>(*phone_, agent_->httpsPort(), address, sequence_, within);
    };
    first_ = at("127.0.0.1", goesOnWithin);
    second_ = at(secondAddress, goesOnWithin);
    firstHeld_ = at("127.0.0.1", heldAnswerWithin);
    secondHeld_ = at(secondAddress, heldAnswerWithin);
  }

  fs::path hanging() const { return disk_ / "Hanging"; }
  fs::path flag() const { return markers_ / "hold"; }
  fs::path reached() const { return markers_ / "reached"; }

  void hold() {
    std::error_code ignored;
    fs::remove(reached(), ignored);
    markers_.write("hold", "");
  }
  void release() {
    std::error_code ignored;
    fs::remove(flag(), ignored);
  }
  bool heldCallReached() {
    return testing::eventually([&] { return fs::exists(reached()); }, 30s);
  }

  // The item at `path` below the served root named `rootName` once the index lists it there.
  std::optional<V3ItemRecord> listedItem(const std::string& rootName, const std::vector<std::string>& path) {
    std::optional<V3ItemRecord> found;
    const bool listed = testing::eventually(
        [&] {
          try {
            const auto hello = first_->client().hello();
            if (hello.index.state != V3IndexState::ready) return false;
            std::optional<ItemID> folder;
            for (const auto& root : hello.roots) {
              if (root.displayName == rootName) folder = root.rootItemID;
            }
            for (const auto& name : path) {
              if (!folder) return false;
              const auto page = first_->client().list(*folder, std::nullopt, 1000);
              folder.reset();
              found.reset();
              for (const auto& child : page.items) {
                if (child.name != name) continue;
                folder = child.itemID;
                found = child;
              }
            }
            if (found) return true;
          } catch (const std::exception& error) {
            lastProblem_ = error.what();
          }
          std::this_thread::sleep_for(100ms);
          return false;
        },
        60s);
    EXPECT_TRUE(listed) << rootName << " never listed the item; last problem: " << lastProblem_ << "\n" << agent_->log();
    return listed ? found : std::nullopt;
  }

  // From `phone`'s address: the folder whose disk answers is listed and its file downloaded, soon.
  void expectTheOtherFolderServed(PhoneAtAddress& phone, const std::string& from) {
    const bool served = testing::eventually(
        [&] {
          try {
            for (const auto& root : phone.client().hello().roots) {
              if (root.displayName != "Served") continue;
              for (const auto& child : phone.client().list(root.rootItemID, std::nullopt, 1000).items) {
                if (child.name != "b.txt") continue;
                const auto download = phone.content(child.itemID);
                if (download.status == 200 && download.bytes == otherFilesBytes) return true;
                lastProblem_ = "the download answered " + std::to_string(download.status);
              }
            }
          } catch (const std::exception& error) {
            lastProblem_ = error.what();
          }
          std::this_thread::sleep_for(100ms);
          return false;
        },
        goesOnWithin);
    EXPECT_TRUE(served) << "the other folder was not listed and downloaded from " << from
                        << " while the disk hung; last problem: " << lastProblem_ << "\n" << agent_->log();
  }

  // Downloads of `itemID` from `phone`, each on a thread of its own, each asked again while its
  // connection was refused before it went out; `answered` counts those answered.
  void downloadOnThreads(PhoneAtAddress& phone, const ItemID& itemID, int count, std::atomic<int>& answered) {
    for (int request = 0; request < count; ++request) {
      held_.emplace_back([&phone, itemID, &answered] {
        const auto giveUpAt = SteadyClock::now() + goesOnWithin;
        for (;;) {
          try {
            phone.content(itemID);
            ++answered;
            return;
          } catch (const PhoneAtAddress::NotAnswered& failure) {
            if (failure.requestSent || SteadyClock::now() >= giveUpAt) return;
          } catch (const std::exception&) {
            ++answered;  // an answer the phone could not open is an answer all the same
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
  }

  // The V3 error a create of `name` in `folderID` is answered with; nothing when it is done or the
  // request failed otherwise (lastProblem_ says which).
  std::optional<V3ErrorCode> refusalOfCreate(const ItemID& folderID, const std::string& name) {
    try {
      first_->client().create(folderID, name, V3ItemKind::file, bytesOf(name));
      lastProblem_ = "created";
    } catch (const V3Error& error) {
      lastProblem_ = error.what();
      return error.code;
    } catch (const std::exception& error) {
      lastProblem_ = error.what();
    }
    return std::nullopt;
  }

  static constexpr const char* otherFilesBytes = "b, in the folder that answers";

  testing::TemporaryFolder disk_;
  testing::TemporaryFolder markers_;
  testing::TemporaryFolder trash_;
  std::optional<std::string> previousDataHome_;
  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  // One numbering for every client of the one paired phone.
  std::shared_ptr<DirectPairedRequestInMemorySequence> sequence_ = std::make_shared<DirectPairedRequestInMemorySequence>();
  std::unique_ptr<PhoneAtAddress> first_;       // 127.0.0.1
  std::unique_ptr<PhoneAtAddress> second_;      // 127.0.0.2
  std::unique_ptr<PhoneAtAddress> firstHeld_;   // the held requests, with a longer wait
  std::unique_ptr<PhoneAtAddress> secondHeld_;
  std::vector<std::thread> held_;
  std::string lastProblem_;
};

// 32 downloads from each address into a folder whose every look hangs: as many as the connection
// places of both addresses together.
TEST_F(IndexHungFolderRequestsWithAgentTest, RequestsHeldFromTwoAddressesLeaveTheOtherFolderServedToBoth) {
  disk_.write("Hanging/Hung/held.txt", "held");
  startAgent(hanging() / "Hung", "");
  const auto heldFile = listedItem("Hanging", {"Hung", "held.txt"});
  const auto hungFolder = listedItem("Hanging", {"Hung"});
  ASSERT_TRUE(heldFile && hungFolder);

  hold();
  std::atomic<int> answered{0};
  downloadOnThreads(*firstHeld_, heldFile->itemID, 32, answered);
  downloadOnThreads(*secondHeld_, heldFile->itemID, 32, answered);
  ASSERT_TRUE(heldCallReached()) << "the disk was never reached\n" << agent_->log();
  ASSERT_TRUE(testing::eventually(
      [&] { return firstHeld_->requestsSent() + secondHeld_->requestsSent() == 64; }, goesOnWithin))
      << firstHeld_->requestsSent() + secondHeld_->requestsSent() << " of the 64 requests went out\n" << agent_->log();

  expectTheOtherFolderServed(*first_, "127.0.0.1");
  expectTheOtherFolderServed(*second_, secondAddress);

  // A phone's later request into the folder is told its root is unavailable, not left waiting.
  const auto askedAt = SteadyClock::now();
  EXPECT_EQ(refusalOfCreate(hungFolder->itemID, "later.txt"), V3ErrorCode::rootUnavailable)
      << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - askedAt).count()
      << " ms: " << lastProblem_ << "\n" << agent_->log();

  // Once the disk answers, every held request is answered and the folder is served again.
  release();
  for (auto& thread : held_) thread.join();
  held_.clear();
  EXPECT_EQ(answered, 64);
  EXPECT_TRUE(testing::eventually([&] { return first_->content(heldFile->itemID).bytes == "held"; }, goesOnWithin))
      << agent_->log();
}

// The threads of the agent's process now.
int threadsOf(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Eight served folders whose disks all hang, eight requests into each from four addresses: every
// held request is told its folder is unavailable within a few seconds, while the disks still hang,
// so that no connection place stays held; the folder that answers, hello and the local pairing
// invitation are answered to every address; the threads the held requests leave on the disks are
// far fewer than the requests, and once the disks answer the agent comes back to its idle count.
TEST_F(IndexHungFolderRequestsWithAgentTest, ManyHungFoldersAnswerTheirHeldRequestsAndLeaveEveryOtherServed) {
  constexpr int folders = 8;
  constexpr int requestsPerFolder = 8;
  const fs::path hung = disk_ / "Hung";
  std::vector<fs::path> roots;
  for (int folder = 0; folder < folders; ++folder) {
    const std::string name = "F" + std::to_string(folder);
    disk_.write("Hung/" + name + "/f.txt", name);
    roots.push_back(hung / name);
  }
  startAgent(hung, "", roots);
  std::vector<ItemID> files;
  for (int folder = 0; folder < folders; ++folder) {
    const auto file = listedItem("F" + std::to_string(folder), {"f.txt"});
    ASSERT_TRUE(file);
    files.push_back(file->itemID);
  }
  const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<PhoneAtAddress>> heldPhones;
  std::vector<std::unique_ptr<PhoneAtAddress>> otherPhones;
  for (const char* address : addresses) {
    heldPhones.push_back(std::make_unique<PhoneAtAddress>(*phone_, agent_->httpsPort(), address, sequence_, heldAnswerWithin));
    otherPhones.push_back(std::make_unique<PhoneAtAddress>(*phone_, agent_->httpsPort(), address, sequence_, goesOnWithin));
  }
  expectTheOtherFolderServed(*first_, "127.0.0.1");
  // Idle: what the agent runs with once the pools that served the requests above let their threads go.
  std::this_thread::sleep_for(ReusedThreads::defaultIdleLinger + 1s);
  const int idleThreads = threadsOf(agent_->pid());

  hold();
  std::atomic<int> answered{0};
  for (int folder = 0; folder < folders; ++folder) {
    for (int request = 0; request < requestsPerFolder; ++request) {
      downloadOnThreads(*heldPhones[static_cast<std::size_t>(request) % heldPhones.size()], files[static_cast<std::size_t>(folder)], 1,
                        answered);
    }
  }
  ASSERT_TRUE(heldCallReached()) << "the disk was never reached\n" << agent_->log();
  const bool allAnswered = testing::eventually([&] { return answered == folders * requestsPerFolder; }, goesOnWithin);
  EXPECT_TRUE(allAnswered) << answered << " of " << folders * requestsPerFolder
                           << " held requests answered while the disks hung\n" << agent_->log();
  for (std::size_t at = 0; at < otherPhones.size(); ++at) expectTheOtherFolderServed(*otherPhones[at], addresses[at]);
  EXPECT_TRUE(agent_->issueInvitation()) << agent_->invitationRefusal();
  // Once they are answered, what stays on the disks is the held requests' calls (at most the
  // places of all folders together, and one more a folder) and the agent's own looks at each folder
  // (two or three), not a thread per request: fewer than the 64 requests, or the connection places.
  constexpr int leftBehindAtMost = 56;
  int threadsLeft = 0;
  EXPECT_TRUE(testing::eventually(
      [&] {
        threadsLeft = threadsOf(agent_->pid());
        return threadsLeft - idleThreads <= leftBehindAtMost;
      },
      goesOnWithin))
      << idleThreads << " threads idle, " << threadsLeft << " while the disks hung";

  release();
  for (auto& thread : held_) thread.join();
  held_.clear();
  // The timed reads keep up to four idle threads for reuse whatever their folder.
  EXPECT_TRUE(testing::eventually([&] { return threadsOf(agent_->pid()) <= idleThreads + 4; }, 60s))
      << threadsOf(agent_->pid()) << " threads once the disks answered, " << idleThreads << " before";
  EXPECT_TRUE(testing::eventually([&] { return first_->content(files.front()).bytes == "F0"; }, goesOnWithin))
      << agent_->log();
}

// 12 downloads whose reads of the file's bytes hang, more than one folder may leave behind.
TEST_F(IndexHungFolderRequestsWithAgentTest, HeldReadsOfOneFolderNeverRefuseTheOthersDownloads) {
  disk_.write("Hanging/Held/read.txt", "read me");
  startAgent(hanging() / "Held", "read,pread,pread64,sendfile");
  const auto file = listedItem("Hanging", {"Held", "read.txt"});
  ASSERT_TRUE(file);

  hold();
  std::atomic<int> answered{0};
  downloadOnThreads(*firstHeld_, file->itemID, 12, answered);
  ASSERT_TRUE(heldCallReached()) << "no read was held\n" << agent_->log();
  // Each is answered within the origin-read time-out, or refused at once.
  for (auto& thread : held_) thread.join();
  held_.clear();
  EXPECT_EQ(answered, 12);

  expectTheOtherFolderServed(*first_, "127.0.0.1");
  release();
  expectTheOtherFolderServed(*first_, "127.0.0.1");
  EXPECT_TRUE(testing::eventually([&] { return first_->content(file->itemID).bytes == "read me"; }, goesOnWithin))
      << agent_->log();
}

// A deletion whose move to the Trash the disk holds, inside the change that holds its folder's
// lock: the deletion itself, and a create beside it in the same folder, are answered within a few
// seconds, while the disk still holds the step. The step, once the disk answers, ends as it began.
TEST_F(IndexHungFolderRequestsWithAgentTest, ACreateBesideAHeldTrashStepIsAnswered) {
  disk_.write("Hanging/Docs/Doomed/inside.txt", "doomed");
  startAgent(hanging() / "Docs" / "Doomed", "");
  const auto docs = listedItem("Hanging", {"Docs"});
  const auto doomed = listedItem("Hanging", {"Docs", "Doomed"});
  ASSERT_TRUE(docs && doomed);

  hold();
  std::optional<std::string> disposition;
  std::string deletionProblem;
  held_.emplace_back([&, endpoint = phone_->endpointConfig(), itemID = doomed->itemID] {
    try {
      const DirectLanMutationClient deleting(endpoint, std::nullopt, sequence_);
      disposition = deleting.deleteItem(itemID).disposition;
    } catch (const std::exception& error) {
      deletionProblem = error.what();
    }
  });
  ASSERT_TRUE(heldCallReached()) << "the deletion never reached the disk\n" << agent_->log();

  EXPECT_EQ(refusalOfCreate(docs->itemID, "beside.txt"), V3ErrorCode::rootUnavailable) << lastProblem_ << "\n" << agent_->log();
  held_.front().join();  // answered while the disk still holds its step
  held_.clear();
  EXPECT_EQ(disposition, std::nullopt);
  EXPECT_NE(deletionProblem.find("503"), std::string::npos) << deletionProblem;
  EXPECT_TRUE(fs::exists(disk_ / "Hanging/Docs/Doomed")) << "the disk never held the step";

  release();
  // The folder answers again: the create asked once more is done.
  EXPECT_TRUE(testing::eventually(
      [&] {
        try {
          first_->client().create(docs->itemID, "beside.txt", V3ItemKind::file, bytesOf("beside"));
          return true;
        } catch (const std::exception& error) {
          lastProblem_ = error.what();
          std::this_thread::sleep_for(100ms);
          return false;
        }
      },
      goesOnWithin))
      << lastProblem_ << "\n" << agent_->log();
  EXPECT_TRUE(fs::exists(disk_ / "Hanging/Docs/beside.txt"));
  EXPECT_FALSE(fs::exists(disk_ / "Hanging/Docs/Doomed"));
}

}  // namespace index_hung_folder_requests_with_agent_test
}  // namespace kestrova
