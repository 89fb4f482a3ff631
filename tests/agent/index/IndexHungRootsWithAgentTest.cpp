// Served folders whose disks stop answering, with the real agent, real inotify and a paired phone
// (the held-reads preload holds every look at or below one path while a flag file exists): a served
// folder's own directory hung while the agent runs, twenty of them hung from the start, and another
// folder coming and going beside a hung one. Whatever hangs, the rest is served at once, the agent
// stops at once, nothing it holds grows while the disk hangs, and once the disk answers the folder
// is served as the disk holds it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "HungDiskWithAgent.h"
#include "phone/v3client/V3TransportError.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_hung_roots_with_agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the agent holds of the system: its threads and its inotify instances, from /proc.
struct Holdings {
  std::size_t threads = 0;
  std::size_t inotifyInstances = 0;
  std::map<std::string, int> threadNames;  // for the message of a failure
};

Holdings holdingsOf(pid_t process) {
  Holdings holdings;
  const fs::path proc = fs::path("/proc") / std::to_string(process);
  std::error_code error;
  for (fs::directory_iterator it(proc / "task", error), end; !error && it != end; it.increment(error)) {
    ++holdings.threads;
    std::string name = testing::readFile(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++holdings.threadNames[name];
  }
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable).string() == "anon_inode:inotify") ++holdings.inotifyInstances;
  }
  return holdings;
}

std::ostream& operator<<(std::ostream& out, const Holdings& holdings) {
  out << holdings.threads << " threads (";
  for (const auto& [name, count] : holdings.threadNames) out << " " << name << " x" << count;
  return out << " ), " << holdings.inotifyInstances << " inotify instances";
}

class IndexHungRootsWithAgentTest : public indextest::HungDiskWithAgent {
 protected:
  fs::path hanging() const { return disk_ / "Hanging"; }

  Holdings holdings() const { return holdingsOf(agent_->pid()); }

  // Whether the agent comes back to at most `bound`: threads that do a short piece of work (a look
  // at a folder) end soon after it, but one left on a hung disk stays. A connection's thread may
  // outlast the phone's last request for a while: a few threads beyond the bound are those.
  bool holdingsComeBackTo(const Holdings& bound, Holdings& last) {
    constexpr std::size_t connectionThreads = 2;
    return testing::eventually(
        [&] {
          last = holdings();
          return last.threads <= bound.threads + connectionThreads && last.inotifyInstances <= bound.inotifyInstances;
        },
        goesOnWithin);
  }
};

// The served folder itself stops answering while the agent runs (as a network mount whose server
// went away), and the other folder goes away and comes back: the index built for its return must
// not wait on the hung folder, nor must anything that waits for that build (the loop, the stop).
TEST_F(IndexHungRootsWithAgentTest, AServedFoldersOwnDirectoryHungWhileRunning) {
  disk_.write("Hanging/top.txt", "top");
  disk_.write("Hanging/Inner/inside.txt", "inside");
  startAgentHolding(hanging(), "", {hanging()}, false);
  EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
  EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));

  hold();
  takeTheServedFolderAwayAndBack();
  ASSERT_TRUE(heldCallReached()) << "the hung folder was never looked at\n" << agent_->log();
  expectANewFileOfTheOtherFolderServed("after-its-return.txt", 10s);
  expectTheHeartbeatOnTime();
  expectToldNotAnswering(hanging());
  // Written by someone the disk still answers: nothing of the agent's watched it meanwhile.
  disk_.write("Hanging/Inner/while-held.txt", "while held");
  release();
  EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));
  EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));

  hold();
  takeTheServedFolderAwayAndBack();
  ASSERT_TRUE(heldCallReached()) << "the hung folder was never looked at again\n" << agent_->log();
  expectANewFileOfTheOtherFolderServed("after-another-return.txt", 10s);
  expectAStopAtOnce();
}

// Twenty served folders on one disk that does not answer from the start: the agent's start waits
// for them all at once, never for each in turn. Its hello answers from the first moment (a 404
// would tell the phone the agent is too old for it) and its first heartbeat comes on time. The
// bounds are a fraction of what waiting for each folder in turn costs (twenty times half a second
// at least), and several times what the start needs on a busy machine.
TEST_F(IndexHungRootsWithAgentTest, TwentyServedFoldersHeldFromTheStart) {
  constexpr int hungCount = 20;
  constexpr auto helloWithin = 5s;
  constexpr auto heartbeatWithin = 5s;
  std::vector<fs::path> roots;
  for (int at = 0; at < hungCount; ++at) {
    const std::string name = "H-" + std::to_string(at / 10) + std::to_string(at % 10);
    disk_.write("Hung/" + name + "/file.txt", name);
    roots.push_back(disk_ / "Hung" / name);
  }
  startAgentHolding(disk_ / "Hung", "", roots, true);
  const auto spawnedAt = startedAt_;
  const auto milliseconds = [](SteadyClock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  };

  std::optional<SteadyClock::duration> firstHeartbeat;
  const auto noteHeartbeat = [&] {
    if (!firstHeartbeat && status()) firstHeartbeat = SteadyClock::now() - spawnedAt;
  };
  std::optional<SteadyClock::duration> helloAnswered;
  std::string refusals;
  const bool answered = testing::eventually(
      [&] {
        noteHeartbeat();
        try {
          const auto hello = phone_->client().hello();
          for (const auto& root : hello.roots) {
            if (root.displayName == "Served") helloAnswered = SteadyClock::now() - spawnedAt;
          }
          if (!helloAnswered) refusals += "\n  a hello without Served";
        } catch (const V3TransportError& error) {
          if (error.errorCase() == V3TransportError::Case::originTooOld) refusals += "\n  originTooOld (404)";
          lastProblem_ = error.what();
        } catch (const std::exception& error) {
          lastProblem_ = error.what();
        }
        std::this_thread::sleep_for(20ms);
        return helloAnswered.has_value();
      },
      goesOnWithin);
  ASSERT_TRUE(answered) << "hello never named Served; last problem: " << lastProblem_ << "\n" << agent_->log();
  EXPECT_EQ(refusals.find("originTooOld"), std::string::npos) << "hello was refused before it answered:" << refusals;
  EXPECT_LT(*helloAnswered, helloWithin)
      << "hello answered after " << milliseconds(*helloAnswered) << " ms\n" << agent_->log();
  EXPECT_TRUE(testing::eventually(
      [&] {
        noteHeartbeat();
        return firstHeartbeat.has_value();
      },
      goesOnWithin));
  ASSERT_TRUE(firstHeartbeat) << agent_->log();
  EXPECT_LT(*firstHeartbeat, heartbeatWithin)
      << "the first heartbeat came after " << milliseconds(*firstHeartbeat) << " ms\n" << agent_->log();
  RecordProperty("helloMilliseconds", std::to_string(milliseconds(*helloAnswered)));
  RecordProperty("firstHeartbeatMilliseconds", std::to_string(milliseconds(*firstHeartbeat)));
  expectANewFileOfTheOtherFolderServed("while-held.txt");
  expectToldNotAnswering(roots.front());
  expectToldNotAnswering(roots.back());

  // Once the disk answers, every folder is served as it holds it.
  release();
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& root : roots) {
          if (!rootNamed(root.filename().string())) return false;
        }
        return true;
      },
      goesOnWithin))
      << "not every folder was served once the disk answered; last problem: " << lastProblem_ << "\n" << agent_->log();
  EXPECT_TRUE(phone_->listingOfTheDisk(roots.back(), SteadyClock::now()));
}

// The other folder comes and goes twelve times beside a folder whose disk holds the walk of its
// watch: each return builds the index and its watches anew, and one that met the hung folder left
// a thread and an inotify instance behind on it each time. The agent's threads and inotify
// instances stay as they were with the disk hung once, and come back to their idle counts once the
// disk answers; the hung folder is then served as its disk holds it.
TEST_F(IndexHungRootsWithAgentTest, ReturnsOfAnotherFolderBesideAHungOneGrowNothing) {
  constexpr int returns = 12;
  disk_.write("Hanging/top.txt", "top");
  disk_.write("Hanging/Stuck/inside.txt", "inside");
  startAgentHolding(hanging() / "Stuck", "", {hanging()}, false);
  EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
  EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));
  // A download starts the pool of timed reads, which stays.
  expectANewFileOfTheOtherFolderServed("before-the-hold.txt");
  const Holdings idle = holdings();

  // The disk hangs as the first return walks the folder's tree for its watches. The watches made
  // before it was told as not answering wait there, and stay so once the next return replaces them.
  hold();
  takeTheServedFolderAwayAndBack();
  ASSERT_TRUE(heldCallReached()) << "the hung folder was never walked\n" << agent_->log();
  expectToldNotAnswering(hanging());
  takeTheServedFolderAwayAndBack();
  expectANewFileOfTheOtherFolderServed("after-the-next-return.txt");
  const Holdings hungOnce = holdings();

  for (int round = 1; round <= returns; ++round) {
    takeTheServedFolderAwayAndBack();
    if (HasFatalFailure()) return;
  }
  expectANewFileOfTheOtherFolderServed("after-the-returns.txt");
  Holdings last;
  EXPECT_TRUE(holdingsComeBackTo(hungOnce, last))
      << "after " << returns << " returns beside the hung folder the agent holds " << last << ", against "
      << hungOnce << " with the disk hung once (" << idle << " idle)\n" << agent_->log();

  disk_.write("Hanging/Stuck/while-held.txt", "while held");
  release();
  EXPECT_TRUE(phone_->listingOfTheDisk(hanging(), SteadyClock::now()));
  EXPECT_TRUE(holdingsComeBackTo(idle, last))
      << "once the disk answered the agent holds " << last << ", against " << idle << " idle\n" << agent_->log();
  EXPECT_TRUE(phone_->listingOfTheDisk(served(), SteadyClock::now()));
}

}  // namespace index_hung_roots_with_agent_test
}  // namespace kestrova
