// The index beside one served folder whose disk stops answering, as a network mount whose server
// went away does: a shim preloaded into a child run of this program holds every open, listing,
// stat and watch at one place while a flag file exists. Each case runs in that child, which reports
// by its exit status; the parent bounds it far below the hold, which never ends while the child
// lives. What waits on the held disk must be that folder's own work alone: the other folder's
// events, the runtime's start and stop, and a phone's change all go on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "agent/index/AgentIndexRuntime.h"
#include "core/v3/V3Error.h"
#include "platform/events/FileEventStream.h"
#include "platform/files/ServedDiskCalls.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova {
namespace index_hung_disk_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* childMarker = "KESTROVA_INDEX_HUNG_DISK_CHILD";
// Far below the hold (as long as the child lives) and far above what the work needs.
constexpr auto goesOnWithin = 20s;
// A stop never waits for the disk: far below the listing's patience even.
constexpr auto stopsWithin = 1500ms;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The layout both sides agree on, under the scratch folder the parent names.
struct Disk {
  fs::path scratch;
  fs::path hanging() const { return scratch / "Hanging"; }
  fs::path stuck() const { return hanging() / "Stuck"; }
  fs::path placed() const { return hanging() / "placed.txt"; }
  fs::path served() const { return scratch / "Served"; }
  fs::path flag() const { return scratch / "hold"; }
  fs::path reached() const { return scratch / "reached"; }
  fs::path state() const { return scratch / "state"; }
};

Disk childDisk() { return Disk{fs::path(variable(childMarker))}; }

void hold(const Disk& disk) { std::ofstream(disk.flag()) << ""; }

bool heldCallReached(const Disk& disk) {
  return testing::eventually([&] { return fs::exists(disk.reached()); }, goesOnWithin);
}

// Made by a program the shim is not in, as a user whose disk still answers would.
void touchUnheld(const fs::path& path) {
  const std::string command = "env -u LD_PRELOAD touch '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the child case `name` with the shim holding `heldPath`; its exit status, or nothing when it
// did not end within the bound (it is killed then).
std::optional<int> runChild(const std::string& name, const Disk& disk, const fs::path& heldPath) {
  std::string sanitizerOptions = "verify_asan_link_order=0";
  if (const std::string options = variable("ASAN_OPTIONS"); !options.empty()) {
    sanitizerOptions = options + ":" + sanitizerOptions;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!text.starts_with("ASAN_OPTIONS=") && !text.starts_with("LD_PRELOAD=")) environment.push_back(text);
  }
  environment.push_back(std::string("LD_PRELOAD=") + KESTROVA_HOLD_READS_PRELOAD);
  environment.push_back("ASAN_OPTIONS=" + sanitizerOptions);
  environment.push_back("KESTROVA_HOLD_READS_UNDER=" + heldPath.string());
  environment.push_back("KESTROVA_HOLD_READS_WHILE=" + disk.flag().string());
  environment.push_back("KESTROVA_HOLD_READS_REACHED=" + disk.reached().string());
  environment.push_back(std::string(childMarker) + "=" + disk.scratch.string());
  std::vector<std::string> arguments{"/proc/self/exe", "--gtest_filter=IndexHungDiskChild." + name};

  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;

  int status = 0;
  const bool ended = testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
  std::error_code ignored;
  fs::remove(disk.flag(), ignored);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

class IndexHungDisk : public ::testing::Test {
 protected:
  IndexHungDisk() {
    fs::create_directories(disk_.stuck());
    fs::create_directories(disk_.served());
    indextest::writeFile(disk_.stuck() / "inside.txt", "inside");
    indextest::writeFile(disk_.hanging() / "top.txt", "top");
    indextest::writeFile(disk_.served() / "b.txt", "b");
  }

  void expectChildPasses(const std::string& name, const fs::path& heldPath) {
    const auto status = runChild(name, disk_, heldPath);
    EXPECT_EQ(status, std::optional<int>(0)) << name << (status ? " failed" : " hung or crashed");
  }

  testing::TemporaryFolder scratch_;
  Disk disk_{scratch_.path()};
};

// The child's side. Skipped unless this program was started as the child of a case above.
class IndexHungDiskChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (variable(childMarker).empty()) GTEST_SKIP() << "run by IndexHungDisk in a child with the shim";
  }
  // The child ends here, whatever still waits on the held disk.
  void TearDown() override {
    if (!variable(childMarker).empty()) std::_Exit(HasFailure() ? 1 : 0);
  }

  std::shared_ptr<AgentIndexRuntime> makeRuntime(const fs::path& state) {
    AgentIndexRuntime::Settings settings;
    settings.stateDirectory = state;
    settings.roots = {disk_.hanging(), disk_.served()};
    AgentIndexRuntime::Environment environment;
    environment.eventLatency = 50ms;
    return AgentIndexRuntime::make(std::move(settings), [](const std::string&, std::string_view) {}, environment);
  }

  static bool holds(AgentIndexRuntime& runtime, const fs::path& folder, const std::string& name) {
    const auto index = runtime.index();
    std::lock_guard guard(index->lock());
    for (const auto& root : index->roots()) {
      if (root.url != folder) continue;
      return index->child(root.rowID, name).has_value();
    }
    return false;
  }

  static std::optional<V3ErrorCode> listRefusal(AgentIndexRuntime& runtime, const fs::path& folder) {
    const auto index = runtime.index();
    for (const auto& root : index->roots()) {
      if (root.url != folder) continue;
      try {
        index->list(V3ListRequest{root.rootItemID, std::nullopt, 100}, 1 << 20);
        return std::nullopt;
      } catch (const V3Error& error) {
        return error.code;
      }
    }
    return V3ErrorCode::notFound;
  }

  // How a change in `folder` made by `body` ends: recorded (nothing), or the index's refusal.
  static std::optional<V3ErrorCode> changeRefusal(SQLiteItemIndex& index, const ItemID& folder,
                                                  const std::function<void(AgentIndexMutation&)>& body) {
    try {
      index.mutate({folder}, body);
      return std::nullopt;
    } catch (const V3Error& error) {
      return error.code;
    }
  }

  static void expectStopAtOnce(AgentIndexRuntime& runtime) {
    const auto stopAt = SteadyClock::now();
    runtime.stop();
    EXPECT_LT(SteadyClock::now() - stopAt, stopsWithin) << "the stop waited for the held disk";
  }

  Disk disk_ = childDisk();
};

TEST_F(IndexHungDisk, AnEventBatchHeldOnOneFolderHoldsNoOtherFolderNorTheStop) {
  expectChildPasses("EventBatch", disk_.stuck());
}

TEST_F(IndexHungDisk, AStartWhoseWalkIsHeldReturnsAndServesTheOtherFolder) {
  expectChildPasses("StreamStart", disk_.stuck());
}

TEST_F(IndexHungDisk, APhonesChangeWhoseFileCannotBeExaminedHoldsNoOtherWriter) {
  expectChildPasses("MutationStat", disk_.placed());
}

TEST_F(IndexHungDisk, AChangeHeldOnTheDiskWithItsFolderLockedHoldsNoOtherFolderNorTheStop) {
  expectChildPasses("HeldChange", disk_.stuck());
}

// A change in the held folder has its batch list that folder: the batch gives it up, marked as
// owed, and the other folder's new file is indexed meanwhile. The held folder answers
// rootUnavailable, and the stop does not wait.
TEST_F(IndexHungDiskChild, EventBatch) {
  auto runtime = makeRuntime(disk_.state());
  runtime->start();
  runtime->waitForQueuedWork();
  ASSERT_TRUE(holds(*runtime, disk_.hanging(), "Stuck"));

  hold(disk_);
  touchUnheld(disk_.stuck() / "written.txt");
  ASSERT_TRUE(heldCallReached(disk_)) << "the change's batch never listed the held folder";
  indextest::writeFile(disk_.served() / "while-held.txt", "w");
  EXPECT_TRUE(testing::eventually([&] { return holds(*runtime, disk_.served(), "while-held.txt"); }, goesOnWithin))
      << "the other folder's change waited for the held disk";
  EXPECT_TRUE(testing::eventually(
      [&] { return listRefusal(*runtime, disk_.hanging()) == V3ErrorCode::rootUnavailable; }, goesOnWithin));
  EXPECT_EQ(listRefusal(*runtime, disk_.served()), std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return !runtime->rootsMarkedForVerification().empty(); }, goesOnWithin));
  expectStopAtOnce(*runtime);
}

// A runtime made while the held folder's disk hangs (the agent's start, or a root's return): its
// stream's walk and its crawl meet the held folder; the start returns, the other folder is crawled
// and its changes come, and the stop does not wait.
TEST_F(IndexHungDiskChild, StreamStart) {
  hold(disk_);
  auto runtime = makeRuntime(disk_.state());
  auto started = std::async(std::launch::async, [&] { runtime->start(); });
  ASSERT_EQ(started.wait_for(goesOnWithin), std::future_status::ready) << "the start waited for the held disk";
  ASSERT_TRUE(heldCallReached(disk_));
  EXPECT_TRUE(testing::eventually([&] { return holds(*runtime, disk_.served(), "b.txt"); }, goesOnWithin))
      << "the other folder was never crawled";
  EXPECT_TRUE(runtime->isStreaming());
  indextest::writeFile(disk_.served() / "while-held.txt", "w");
  EXPECT_TRUE(testing::eventually([&] { return holds(*runtime, disk_.served(), "while-held.txt"); }, goesOnWithin))
      << "the other folder's change was never delivered";
  EXPECT_TRUE(testing::eventually(
      [&] { return listRefusal(*runtime, disk_.hanging()) == V3ErrorCode::rootUnavailable; }, goesOnWithin));
  expectStopAtOnce(*runtime);

  // The platform's stream alone: the other root is watched and delivered while one root's walk is held.
  std::mutex lock;
  std::vector<std::string> delivered;
  FileEventStream stream({disk_.hanging().string(), disk_.served().string()}, 0us,
                         [&](const std::vector<FileEvent>& batch) {
                           std::lock_guard guard(lock);
                           for (const auto& event : batch) delivered.push_back(event.path);
                         });
  auto streamStarted = std::async(std::launch::async, [&] { stream.start(); });
  ASSERT_EQ(streamStarted.wait_for(goesOnWithin), std::future_status::ready);
  fs::create_directories(disk_.served() / "made");
  indextest::writeFile(disk_.served() / "made" / "inside.txt", "i");
  const std::string inside = (disk_.served() / "made" / "inside.txt").string();
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard guard(lock);
        return std::find(delivered.begin(), delivered.end(), inside) != delivered.end();
      },
      goesOnWithin))
      << "a folder made in the other root was never watched";
  const auto stopAt = SteadyClock::now();
  stream.stop();
  EXPECT_LT(SteadyClock::now() - stopAt, stopsWithin);
}

// The file a phone's change placed cannot be examined: the record is refused as unavailable once
// the patience is over, and no other writer of the index waits for it meanwhile.
TEST_F(IndexHungDiskChild, MutationStat) {
  auto runtime = makeRuntime(disk_.state());
  runtime->start();
  runtime->waitForQueuedWork();
  const auto index = runtime->index();
  const IndexRootContext& root = index->roots().at(0);
  ASSERT_EQ(root.url, disk_.hanging());

  hold(disk_);
  touchUnheld(disk_.placed());
  auto change = std::async(std::launch::async, [&] {
    return changeRefusal(*index, root.rootItemID, [&](AgentIndexMutation& mutation) {
      mutation.created(root.rootItemID, "placed.txt", V3ItemKind::file, disk_.placed());
    });
  });
  ASSERT_TRUE(heldCallReached(disk_));
  // Another writer takes the index's lock at once.
  auto other = std::async(std::launch::async, [&] {
    std::lock_guard guard(index->lock());
    return index->highWater();
  });
  EXPECT_EQ(other.wait_for(goesOnWithin), std::future_status::ready) << "the index's lock was held across the stat";
  ASSERT_EQ(change.wait_for(goesOnWithin), std::future_status::ready) << "the change waited for the held disk";
  EXPECT_EQ(change.get(), std::optional<V3ErrorCode>(V3ErrorCode::rootUnavailable));
  expectStopAtOnce(*runtime);
}

// A phone's change in the held folder's root waits on that disk with the root folder's lock held,
// as a rename into a hung mount does. A file written there meanwhile has its batch wait for that
// lock: the batch gives the folder up once the root no longer answers, leaving it owed, so the
// other folder's new file is indexed meanwhile. A second change there is refused as unavailable
// rather than left waiting, and the stop does not wait either.
TEST_F(IndexHungDiskChild, HeldChange) {
  auto runtime = makeRuntime(disk_.state());
  runtime->start();
  runtime->waitForQueuedWork();
  const auto index = runtime->index();
  const IndexRootContext& root = index->roots().at(0);
  ASSERT_EQ(root.url, disk_.hanging());
  const ItemID folder = root.rootItemID;

  hold(disk_);
  // Left to the child's end: its step on the disk never returns while the child lives.
  std::thread([index, folder, rootPath = root.path, held = disk_.stuck() / "inside.txt"] {
    try {
      index->mutate({folder}, [&](AgentIndexMutation&) {
        // A call on the root's disk, as a writer's step on it counts.
        const ServedDiskCalls::Mark step(ServedDiskCalls::shared(), rootPath);
        struct stat info {};
        ::stat(held.c_str(), &info);
      });
    } catch (const std::exception&) {
      // Only its waiting matters here.
    }
  }).detach();
  ASSERT_TRUE(heldCallReached(disk_));
  touchUnheld(disk_.hanging() / "beside.txt");
  indextest::writeFile(disk_.served() / "while-held.txt", "w");
  EXPECT_TRUE(testing::eventually([&] { return holds(*runtime, disk_.served(), "while-held.txt"); }, goesOnWithin))
      << "the other folder's change waited for the folder lock of a change held on the disk";

  auto second = std::async(std::launch::async, [&] { return changeRefusal(*index, folder, [](AgentIndexMutation&) {}); });
  ASSERT_EQ(second.wait_for(goesOnWithin), std::future_status::ready) << "a second change waited for the held one";
  EXPECT_EQ(second.get(), std::optional<V3ErrorCode>(V3ErrorCode::rootUnavailable));
  EXPECT_TRUE(testing::eventually([&] { return !runtime->rootsMarkedForVerification().empty(); }, goesOnWithin));
  expectStopAtOnce(*runtime);
}

}  // namespace index_hung_disk_test
}  // namespace kestrova
