#include "agent/runtime/AgentSnapshotExportRun.h"

#include <new>
#include <system_error>
#include <utility>

namespace kestrova {

AgentSnapshotExportRun::AgentSnapshotExportRun(ThreadStarter starter) : starter_(std::move(starter)) {}

AgentSnapshotExportRun::~AgentSnapshotExportRun() {
  std::thread thread;
  {
    std::lock_guard guard(shared_->lock);
    shared_->onEnded = nullptr;
    thread = std::move(shared_->thread);
    if (!shared_->running) shared_->endingThread.reset();
  }
  if (!thread.joinable()) return;
  // A scan still in a call on a disk that does not answer is left to end with the process.
  if (running()) {
    thread.detach();
  } else {
    thread.join();
  }
}

bool AgentSnapshotExportRun::start(Request request, Work work, std::function<void()> onEnded) {
  std::thread finished;  // the thread of the export whose outcome was taken, if not joined yet
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->running || shared_->outcome) return false;
    shared_->running = true;
    shared_->taker = request.taker;
    shared_->onEnded = std::move(onEnded);
    finished = std::move(shared_->thread);
  }
  if (finished.joinable()) finished.join();

  auto body = [shared = shared_, request = std::move(request), work = std::move(work)]() mutable {
    Outcome outcome{std::move(request), std::nullopt, nullptr};
    try {
      outcome.exported = work();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    work = nullptr;  // what the export held is freed on its own thread, before it is told done
    auto endingThread = std::make_unique<AllocatorTuning::GivingBackHeapTops>();
    AllocatorTuning::releaseHeapTop();
    std::lock_guard guard(shared->lock);
    shared->endingThread = std::move(endingThread);
    shared->outcome = std::move(outcome);
    shared->running = false;
    shared->ended.notify_all();
    if (shared->onEnded) {
      try {
        shared->onEnded();
      } catch (...) {
        // The outcome waits all the same; the next look takes it.
      }
    }
  };
  // Shared with the starter: a start that fails leaves the body here to run on this thread.
  auto shared = std::make_shared<decltype(body)>(std::move(body));
  try {
    std::thread thread = starter_([shared] { (*shared)(); });
    std::lock_guard guard(shared_->lock);
    shared_->thread = std::move(thread);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  (*shared)();
  return true;
}

bool AgentSnapshotExportRun::waitFor(std::chrono::milliseconds patience) const {
  if (patience == std::chrono::milliseconds::max()) {
    waitForEnd();
    return true;
  }
  std::unique_lock guard(shared_->lock);
  return shared_->ended.wait_for(guard, patience, [&] { return !shared_->running; });
}

void AgentSnapshotExportRun::waitForEnd() const {
  std::unique_lock guard(shared_->lock);
  shared_->ended.wait(guard, [&] { return !shared_->running; });
}

std::optional<AgentSnapshotExportRun::Outcome> AgentSnapshotExportRun::take(Taker taker) {
  std::optional<Outcome> outcome;
  std::thread ended;
  std::unique_ptr<AllocatorTuning::GivingBackHeapTops> endingThread;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->running || !shared_->outcome || shared_->taker != taker) return std::nullopt;
    outcome = std::move(shared_->outcome);
    shared_->outcome.reset();
    ended = std::move(shared_->thread);
    endingThread = std::move(shared_->endingThread);
  }
  // Past its last use of the lock: the thread is ending, whatever the disks do.
  if (ended.joinable()) ended.join();
  endingThread.reset();
  return outcome;
}

void AgentSnapshotExportRun::leaveToTick() {
  std::lock_guard guard(shared_->lock);
  shared_->taker = Taker::tick;
}

bool AgentSnapshotExportRun::busy() const {
  std::lock_guard guard(shared_->lock);
  return shared_->running || shared_->outcome.has_value();
}

bool AgentSnapshotExportRun::running() const {
  std::lock_guard guard(shared_->lock);
  return shared_->running;
}

}  // namespace kestrova
