#include "platform/files/ServedDiskCalls.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

namespace kestrova {

namespace {

// What a worker left behind by runWithin tells its caller, if the caller still waits.
struct WorkerOutcome {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
};

}  // namespace

ServedDiskCalls& ServedDiskCalls::shared() {
  static ServedDiskCalls* const calls = new ServedDiskCalls();
  return *calls;
}

ServedDiskCalls::ServedDiskCalls(ThreadStarter starter) : starter_(std::move(starter)) {}

ServedDiskCalls::Mark::Mark(ServedDiskCalls& calls, std::string root)
    : calls_(calls), root_(std::move(root)), number_(calls_.begin(root_)) {}

ServedDiskCalls::Mark::~Mark() { calls_.end(root_, number_); }

std::uint64_t ServedDiskCalls::begin(const std::string& root) {
  std::lock_guard guard(lock_);
  const std::uint64_t number = nextNumber_++;
  callsUnderWay_[root].emplace(number, SteadyClock::now());
  return number;
}

void ServedDiskCalls::end(const std::string& root, std::uint64_t number) {
  std::lock_guard guard(lock_);
  const auto found = callsUnderWay_.find(root);
  if (found == callsUnderWay_.end()) return;
  found->second.erase(number);
  if (found->second.empty()) callsUnderWay_.erase(found);
}

bool ServedDiskCalls::startDetached(std::function<void()> body) {
  try {
    starter_(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ServedDiskCalls::runWithin(const std::string& root, std::chrono::milliseconds patience,
                                std::function<void()> work) {
  auto outcome = std::make_shared<WorkerOutcome>();
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  const bool started = startDetached([this, root, outcome, shared] {
    std::exception_ptr failure;
    {
      const Mark mark(*this, root);
      try {
        (*shared)();
      } catch (...) {
        failure = std::current_exception();
      }
      shared->operator=(nullptr);  // what the work held goes before it is told done
    }
    std::lock_guard guard(outcome->lock);
    outcome->done = true;
    outcome->failure = failure;
    outcome->ended.notify_all();
  });
  if (!started) {
    const Mark mark(*this, root);
    (*shared)();
    return true;
  }
  std::unique_lock guard(outcome->lock);
  if (!outcome->ended.wait_for(guard, patience, [&] { return outcome->done; })) return false;
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return true;
}

void ServedDiskCalls::runDetached(const std::string& root, std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  const auto body = [this, root, shared] {
    const Mark mark(*this, root);
    try {
      (*shared)();
    } catch (...) {
    }
  };
  if (!startDetached(body)) body();
}

bool ServedDiskCalls::answering(const std::string& root, std::chrono::milliseconds patience) const {
  const auto oldestAllowed = SteadyClock::now() - patience;
  std::lock_guard guard(lock_);
  const auto found = callsUnderWay_.find(root);
  if (found == callsUnderWay_.end()) return true;
  for (const auto& [number, startedAt] : found->second) {
    if (startedAt < oldestAllowed) return false;
  }
  return true;
}

std::vector<std::string> ServedDiskCalls::notAnswering(std::chrono::milliseconds patience) const {
  const auto oldestAllowed = SteadyClock::now() - patience;
  std::vector<std::string> roots;
  std::lock_guard guard(lock_);
  for (const auto& [root, calls] : callsUnderWay_) {
    for (const auto& [number, startedAt] : calls) {
      if (startedAt < oldestAllowed) {
        roots.push_back(root);
        break;
      }
    }
  }
  return roots;
}

}  // namespace kestrova
