/*
 * Keeps a list of missing roots and polls them on its own thread. lookFor() adds a name and wakes
 * the thread, which pauses, checks a copy of the list, drops the roots found back and calls
 * holdAgain_. The lock covers the list alone, not the checks or the callback.
 */
#include "agent/runtime/AgentRootReturnWatch.h"

#include <algorithm>
#include <system_error>

#include "platform/files/RootDirectories.h"

namespace kestrova {

AgentRootReturnWatch::AgentRootReturnWatch(std::function<void()> holdAgain, std::chrono::milliseconds interval,
                                           IsBack isBack)
    : holdAgain_(std::move(holdAgain)),
      interval_(interval),
      isBack_(isBack ? std::move(isBack)
                     : IsBack([](const std::string& root) { return RootDirectories::shared().openAlongShape(root).opened(); })) {}

AgentRootReturnWatch::~AgentRootReturnWatch() { stop(); }

bool AgentRootReturnWatch::start() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void AgentRootReturnWatch::stop() {
  // Not joinable means never started or already stopped, so the destructor may follow an explicit
  // stop().
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void AgentRootReturnWatch::lookFor(const std::string& root) {
  {
    std::lock_guard guard(lock_);
    if (std::find(awaited_.begin(), awaited_.end(), root) != awaited_.end()) return;
    awaited_.push_back(root);
  }
  named_.notify_all();
}

std::vector<std::string> AgentRootReturnWatch::awaited() const {
  std::lock_guard guard(lock_);
  return awaited_;
}

void AgentRootReturnWatch::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::vector<std::string> looked;
    {
      std::unique_lock guard(lock_);
      if (!named_.wait(guard, stop, [this] { return !awaited_.empty(); })) return;
      // A pause before each look, also the first: the folder named has just gone.
      named_.wait_for(guard, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
      // Copied because isBack_ may be slow on a bad disk, and lookFor() must not wait for it.
      looked = awaited_;
    }
    std::vector<std::string> back;
    for (const auto& root : looked) {
      if (isBack_(root)) back.push_back(root);
    }
    if (back.empty()) continue;
    {
      std::lock_guard guard(lock_);
      // Erased by name, since lookFor() may have added roots meanwhile: with A and B looked at, A
      // back and C just named, B and C remain.
      std::erase_if(awaited_, [&](const std::string& root) {
        return std::find(back.begin(), back.end(), root) != back.end();
      });
    }
    holdAgain_();
  }
}

}  // namespace kestrova
