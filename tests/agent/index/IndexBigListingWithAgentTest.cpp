// A folder of a hundred thousand files moved into one served folder is listed while a paired phone
// goes on creating files in another served folder: each create is answered while the big folder's
// listing goes on, never held back until its rows are all written. The agent is its own
// executable, with its real inotify stream; the phone creates over V3 and watches the big folder's
// listing grow through the served folder's own listing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PhoneTreeListing.h"
#include "platform/encoding/Bytes.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_big_listing_with_agent_test {

namespace fs = std::filesystem;
using indextest::PhoneTreeListing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough that writing its rows takes seconds on any machine, and far longer than one create.
constexpr int bigEntries = 100'000;
// Only a hang reaches these.
constexpr auto listedWithin = 480s;
constexpr auto firstListingWithin = 120s;

// Empty files "entry-<n>" in `folder`.
void makeEmptyFiles(const fs::path& folder, int count) {
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderFd, 0) << folder;
  for (int number = 0; number < count; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%07d", number);
    const int made = ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << name;
    ::close(made);
  }
  ::close(folderFd);
}

// One create of the phone's: how long it waited for its answer, and its failure if it had one.
struct CreateAnswer {
  std::string name;
  SteadyClock::duration waited{};
  std::optional<std::string> failure;
};

TEST(IndexBigListingWithAgentTest, CreatesInAnotherServedFolderAreAnsweredWhileABigFolderIsListed) {
  testing::TemporaryFolder staging;
  const fs::path big = staging.folder("Big");
  ASSERT_NO_FATAL_FAILURE(makeEmptyFiles(big, bigEntries));
  testing::RunningAgent agent([](const testing::TemporaryFolder& home) {
    home.write("A/beside.txt", "beside the big folder");
    return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600", "--root",
                                    (home / "A").string()};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  PhoneTreeListing phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const fs::path servedA = agent.home() / "A";
  const fs::path servedB = agent.home() / "Served";
  ASSERT_TRUE(phone.listingOfTheDisk(servedB, SteadyClock::now(), firstListingWithin));
  const ItemID rootB = phone.rootItemID();
  ASSERT_TRUE(phone.listingOfTheDisk(servedA, SteadyClock::now(), firstListingWithin));
  const ItemID rootA = phone.rootItemID();

  // The big folder's children as the served folder's listing counts them; nothing before it is there.
  const auto bigChildren = [&]() -> std::optional<std::int64_t> {
    for (const auto& child : phone.client().list(rootA, std::nullopt, 1000).items) {
      if (child.name == "Big") return child.childCount.value_or(0);
    }
    return std::nullopt;
  };

  const auto movedAt = SteadyClock::now();
  fs::rename(big, servedA / "Big");
  std::vector<CreateAnswer> answers;
  std::optional<SteadyClock::time_point> listedAt;
  std::string lastProblem;
  while (!listedAt && SteadyClock::now() - movedAt < listedWithin) {
    CreateAnswer answer{"made-" + std::to_string(answers.size()) + ".txt", {}, std::nullopt};
    const auto asked = SteadyClock::now();
    try {
      phone.client().create(rootB, answer.name, V3ItemKind::file, bytesOf("made while Big is listed"));
    } catch (const std::exception& error) {
      answer.failure = error.what();
    }
    answer.waited = SteadyClock::now() - asked;
    answers.push_back(std::move(answer));
    try {
      if (bigChildren() == bigEntries) listedAt = SteadyClock::now();
    } catch (const std::exception& error) {
      lastProblem = error.what();
    }
  }
  ASSERT_TRUE(listedAt) << "the big folder was never listed in full; last problem: " << lastProblem << "\n"
                        << agent.log();

  // Judged against the listing itself: no create waits for a good part of it, however fast the
  // machine lists (a create that waited for the whole folder's rows waits for most of it).
  const auto listing = *listedAt - movedAt;
  const CreateAnswer* longest = &answers.front();
  for (const auto& answer : answers) {
    EXPECT_FALSE(answer.failure) << answer.name << ": " << *answer.failure;
    if (answer.waited > longest->waited) longest = &answer;
  }
  const auto seconds = [](SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); };
  EXPECT_LT(longest->waited, listing / 4) << longest->name << " waited " << seconds(longest->waited)
                                          << " s for its answer; the big folder was listed in full "
                                          << seconds(listing) << " s after it came, after " << answers.size()
                                          << " creates\n"
                                          << agent.log();

  // Everything landed, once: both served folders list what their disks hold.
  EXPECT_TRUE(phone.listingOfTheDisk(servedB, SteadyClock::now(), firstListingWithin));
  EXPECT_TRUE(phone.listingOfTheDisk(servedA, SteadyClock::now(), firstListingWithin));
}

}  // namespace index_big_listing_with_agent_test
}  // namespace kestrova
