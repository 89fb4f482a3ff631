// The index's event stream refused by the system as a served folder comes back (the user's inotify
// instances used up for a moment), then allowed again: files written after that must reach a
// paired phone within seconds, with neither a heartbeat nor a periodic scan falling due (both are
// an hour away) and the daily verification far off, so only a stream started again can bring them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PhoneTreeListing.h"
#include "support/Eventually.h"
#include "support/RunningAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace index_stream_refused_with_agent_test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The agent's status.json; null while it is not written yet, or caught while being replaced.
nlohmann::json statusOf(const testing::RunningAgent& agent) {
  try {
    return nlohmann::json::parse(testing::readFile(agent.stateFolder() / "status.json"));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Its index's own event stream runs.
bool statusSaysStreaming(const testing::RunningAgent& agent) {
  const auto status = statusOf(agent);
  return status.is_object() && status.contains("index") && status["index"].value("eventStream", false);
}

// Neither its index nor its own monitor follows a folder.
bool statusSaysNothingFollowed(const testing::RunningAgent& agent) {
  const auto status = statusOf(agent);
  if (!status.is_object() || !status.contains("index") || !status.contains("fileEvents")) return false;
  const auto& watched = status["fileEvents"];
  return !status["index"].value("running", true) && watched.contains("watchedRoots") && watched["watchedRoots"].empty();
}

TEST(IndexStreamRefusedWithAgent, FilesWrittenOnceTheStreamIsAllowedAgainAreListed) {
  const testing::TemporaryFolder markers;
  const fs::path refusal = markers / "refuse-next-inotify";
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> launcher{
      "/usr/bin/env", std::string("LD_PRELOAD=") + KESTROVA_INOTIFY_REFUSAL_PRELOAD,
      "KESTROVA_TEST_REFUSE_INOTIFY=" + refusal.string(),
      // The preloaded library comes before the sanitizer's runtime, which it does not use.
      "ASAN_OPTIONS=" + std::string(sanitizerOptions ? sanitizerOptions : "") + ":verify_asan_link_order=0"};
  testing::RunningAgent agent(
      [](const testing::TemporaryFolder& home) {
        home.write("Served/docs/a.txt", "a");
        return std::vector<std::string>{"--heartbeat-interval", "3600", "--scan-interval", "3600",
                                        "--disable-file-events"};
      },
      launcher);
  ASSERT_TRUE(agent.ready()) << agent.problem();
  indextest::PhoneTreeListing phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const fs::path served = agent.home() / "Served";
  ASSERT_TRUE(phone.listingOfTheDisk(served, SteadyClock::now()));
  ASSERT_TRUE(testing::eventually([&] { return statusSaysStreaming(agent); }, std::chrono::seconds(30)))
      << agent.log();

  // Once the folder is back, the index's stream is the only inotify instance the agent asks for:
  // its own monitor is off, and the ticks that bring the stream back come from the return itself
  // (the folder held again, then its full scan ending).
  const fs::path away = agent.home() / "Away";
  fs::rename(served, away);
  ASSERT_TRUE(testing::eventually([&] { return statusSaysNothingFollowed(agent); }, std::chrono::seconds(30)))
      << testing::readFile(agent.stateFolder() / "status.json") << agent.log();
  markers.write(refusal.filename(), "");
  fs::rename(away, served);
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(refusal); }, std::chrono::seconds(30)))
      << "nothing asked for an inotify instance\n" << agent.log();
  ASSERT_TRUE(testing::eventually(
      [&] { return agent.log().find("index: event stream did not start") != std::string::npos; },
      std::chrono::seconds(30)))
      << agent.log();
  ASSERT_TRUE(phone.listingOfTheDisk(served, SteadyClock::now()));  // the verification of the return

  // Written one by one, as a user saving files does; each must come within seconds.
  for (const std::string path : {"later-1.txt", "later-2.txt", "docs/later-3.txt", "new-folder/b.txt"}) {
    SCOPED_TRACE(path);
    agent.home().write("Served/" + path, path);
    ASSERT_TRUE(phone.listingOfTheDisk(served, SteadyClock::now(), std::chrono::seconds(15)));
  }
  EXPECT_TRUE(testing::eventually([&] { return statusSaysStreaming(agent); }, std::chrono::seconds(15)))
      << agent.log();
}

}  // namespace index_stream_refused_with_agent_test
}  // namespace kestrova
