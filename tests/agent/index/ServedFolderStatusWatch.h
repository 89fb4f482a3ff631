#pragma once

// What the end-to-end tests of a served folder's disk read of the agent's own account of it: whether
// status.json tells the folder as not answering, now or at any moment while a test runs.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentStatus.h"
#include "support/RunningAgent.h"

namespace kestrova::indextest {

// Whether the status.json in `stateFolder` tells the served folder `root` as not answering; false
// while it is not written yet, or read as it is replaced.
inline bool toldNotAnswering(const std::filesystem::path& stateFolder, const std::filesystem::path& root) {
  try {
    const auto status = AgentStatus::decode(testing::readFile(stateFolder / "status.json"));
    for (const auto& access : status.rootAccess.value_or(std::vector<SelectedRootAccessStatus>{})) {
      if (access.path == root.string() && access.error == std::optional<std::string>("not_answering")) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Reads status.json on a thread of its own for as long as it lives, as often as the agent may write
// it, and keeps the first status that told `root` as not answering: a folder told so for one
// heartbeat only is seen too.
class NotAnsweringWatch {
 public:
  NotAnsweringWatch(std::filesystem::path stateFolder, std::filesystem::path root)
      : stateFolder_(std::move(stateFolder)), root_(std::move(root)), thread_([this] { run(); }) {}
  ~NotAnsweringWatch() {
    stopping_ = true;
    thread_.join();
  }
  NotAnsweringWatch(const NotAnsweringWatch&) = delete;
  NotAnsweringWatch& operator=(const NotAnsweringWatch&) = delete;

  bool seen() const { return seen_; }
  // The status.json that told it, whole; empty while none did.
  std::string firstTelling() const {
    std::lock_guard guard(lock_);
    return firstTelling_;
  }

 private:
  void run() {
    while (!stopping_ && !seen_) {
      if (toldNotAnswering(stateFolder_, root_)) {
        std::string text;
        try {
          text = testing::readFile(stateFolder_ / "status.json");
        } catch (const std::exception&) {
        }
        {
          std::lock_guard guard(lock_);
          firstTelling_ = text;
        }
        seen_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::filesystem::path stateFolder_;
  const std::filesystem::path root_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> seen_{false};
  mutable std::mutex lock_;  // guards firstTelling_
  std::string firstTelling_;
  std::thread thread_;  // last: started once the fields above are in place
};

}  // namespace kestrova::indextest
