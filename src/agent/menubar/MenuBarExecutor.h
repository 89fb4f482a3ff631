#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrova {

// The tray's main thread: every change of the view model's fields runs as work posted here, in the
// order it was posted. The windowing event loop is the real one; ManualMenuBarExecutor runs the work
// on whichever thread asks it to.
class MenuBarExecutor {
 public:
  using Work = std::function<void()>;

  virtual ~MenuBarExecutor() = default;
  // Queues `work` and returns at once; callable from any thread.
  virtual void post(Work work) = 0;
};

// An executor whose work runs only when its owner pumps it: tests drive the view model from their
// own thread this way, and the same thread then plays the main thread.
class ManualMenuBarExecutor final : public MenuBarExecutor {
 public:
  void post(Work work) override;

  // Runs what is queued, work posted meanwhile included, until the queue is empty; how many ran.
  std::size_t runPending();
  // Runs posted work as it arrives until `done()` holds (checked after each item and whenever the
  // queue is empty) or `patience` passes without it; whether `done()` held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Work> queue_;
};

}  // namespace kestrova
