#include "platform/files/ServedDiskCalls.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

namespace kestrova {

namespace {

// The innermost mark of this thread, which ServedDiskCalls::progressed() renews.
thread_local ServedDiskCalls::Mark* innermostMark = nullptr;

ServedDiskCalls::SteadyClock::rep nowTicks() noexcept {
  return ServedDiskCalls::SteadyClock::now().time_since_epoch().count();
}

// What a worker left behind by runWithin tells its caller, if the caller still waits.
struct WorkerOutcome {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::optional<std::uint64_t> markNumber;  // the worker's mark, once it has one
  std::exception_ptr failure;
};

}  // namespace

ServedDiskCalls& ServedDiskCalls::shared() {
  static ServedDiskCalls* const calls = new ServedDiskCalls();
  return *calls;
}

ServedDiskCalls::ServedDiskCalls(ThreadStarter starter) : threads_(std::move(starter)) {}

ServedDiskCalls::Mark::Mark(ServedDiskCalls& calls, std::string root)
    : calls_(calls), root_(std::move(root)), lastProgress_(nowTicks()), outer_(innermostMark),
      number_(calls_.begin(*this)) {
  innermostMark = this;
}

ServedDiskCalls::Mark::~Mark() {
  calls_.end(*this);
  innermostMark = outer_;
}

void ServedDiskCalls::Mark::progressed() noexcept { lastProgress_.store(nowTicks(), std::memory_order_relaxed); }

void ServedDiskCalls::progressed() noexcept {
  if (innermostMark != nullptr) innermostMark->progressed();
}

ServedDiskCalls::RequestCall::RequestCall(RequestCall&& other) noexcept
    : calls_(other.calls_), root_(std::move(other.root_)) {
  other.calls_ = nullptr;
}

ServedDiskCalls::RequestCall::~RequestCall() {
  if (calls_ != nullptr) calls_->endRequestCall(root_);
}

void ServedDiskCalls::endRequestCall(const std::string& root) {
  {
    std::lock_guard guard(lock_);
    const auto found = requestCalls_.find(root);
    if (found != requestCalls_.end() && --found->second == 0) requestCalls_.erase(found);
    --requestCallsInAll_;
  }
  requestCallEnded_.notify_all();
}

std::optional<ServedDiskCalls::RequestCall> ServedDiskCalls::beginRequestCall(const std::string& root,
                                                                              const std::atomic<bool>* givenUp,
                                                                              std::size_t perRoot, std::size_t inAll,
                                                                              std::chrono::milliseconds patience) {
  // A look at the root's calls each slice: a call that stands still past patience ends no wait by
  // itself, so the waiter must see it by looking.
  constexpr std::chrono::milliseconds lookInterval{25};
  std::unique_lock guard(lock_);
  for (;;) {
    if (givenUp != nullptr && givenUp->load()) return std::nullopt;
    if (!answeringLocked(root, patience)) return std::nullopt;
    const auto found = requestCalls_.find(root);
    const std::size_t onRoot = found == requestCalls_.end() ? 0 : found->second;
    if (onRoot == 0 || (onRoot < perRoot && requestCallsInAll_ < inAll)) {
      ++requestCalls_[root];
      ++requestCallsInAll_;
      return RequestCall(this, root);
    }
    requestCallEnded_.wait_for(guard, lookInterval);
  }
}

std::size_t ServedDiskCalls::requestCallsUnderWay(const std::string& root) const {
  std::lock_guard guard(lock_);
  const auto found = requestCalls_.find(root);
  return found == requestCalls_.end() ? 0 : found->second;
}

std::uint64_t ServedDiskCalls::begin(Mark& mark) {
  std::lock_guard guard(lock_);
  const std::uint64_t number = nextNumber_++;
  callsUnderWay_[mark.root_].emplace(number, &mark);
  return number;
}

void ServedDiskCalls::end(const Mark& mark) {
  std::lock_guard guard(lock_);
  const auto found = callsUnderWay_.find(mark.root_);
  if (found == callsUnderWay_.end()) return;
  found->second.erase(mark.number_);
  if (found->second.empty()) callsUnderWay_.erase(found);
}

std::optional<ServedDiskCalls::SteadyClock::time_point> ServedDiskCalls::lastProgressOf(const std::string& root,
                                                                                        std::uint64_t number) const {
  std::lock_guard guard(lock_);
  const auto calls = callsUnderWay_.find(root);
  if (calls == callsUnderWay_.end()) return std::nullopt;
  const auto mark = calls->second.find(number);
  if (mark == calls->second.end()) return std::nullopt;
  return SteadyClock::time_point(SteadyClock::duration(mark->second->lastProgress_.load(std::memory_order_relaxed)));
}

bool ServedDiskCalls::anyStill(const std::map<std::uint64_t, const Mark*>& calls, SteadyClock::rep oldestAllowed) {
  for (const auto& [number, mark] : calls) {
    if (mark->lastProgress_.load(std::memory_order_relaxed) < oldestAllowed) return true;
  }
  return false;
}

bool ServedDiskCalls::startDetached(std::function<void()> body) { return threads_.start(std::move(body)); }

bool ServedDiskCalls::runWithin(const std::string& root, std::chrono::milliseconds patience,
                                std::function<void()> work) {
  auto outcome = std::make_shared<WorkerOutcome>();
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  const bool started = startDetached([this, root, outcome, shared] {
    std::exception_ptr failure;
    {
      Mark mark(*this, root);
      {
        std::lock_guard guard(outcome->lock);
        outcome->markNumber = mark.number_;
      }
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
  // Waits for the work to end, for as long as it keeps moving: each time the wait runs out, it is
  // renewed from the work's last progress, until that lies `patience` back.
  std::unique_lock guard(outcome->lock);
  auto deadline = SteadyClock::now() + patience;
  for (;;) {
    if (outcome->ended.wait_until(guard, deadline, [&] { return outcome->done; })) break;
    const std::optional<std::uint64_t> number = outcome->markNumber;
    guard.unlock();
    const auto moved = number ? lastProgressOf(root, *number) : std::nullopt;
    guard.lock();
    if (outcome->done) break;
    const auto now = SteadyClock::now();
    if (!number) {
      deadline = now + patience;  // its thread has not begun yet: a busy machine, not the disk
    } else if (!moved) {
      deadline = now + std::chrono::milliseconds(1);  // it ended between the two looks
    } else if (*moved + patience <= now) {
      return false;
    } else {
      deadline = *moved + patience;
    }
  }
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
  std::lock_guard guard(lock_);
  return answeringLocked(root, patience);
}

bool ServedDiskCalls::answeringLocked(const std::string& root, std::chrono::milliseconds patience) const {
  const auto oldestAllowed = nowTicks() - std::chrono::duration_cast<SteadyClock::duration>(patience).count();
  const auto found = callsUnderWay_.find(root);
  return found == callsUnderWay_.end() || !anyStill(found->second, oldestAllowed);
}

std::vector<std::string> ServedDiskCalls::notAnswering(std::chrono::milliseconds patience) const {
  const auto oldestAllowed = nowTicks() - std::chrono::duration_cast<SteadyClock::duration>(patience).count();
  std::vector<std::string> roots;
  std::lock_guard guard(lock_);
  for (const auto& [root, calls] : callsUnderWay_) {
    if (anyStill(calls, oldestAllowed)) roots.push_back(root);
  }
  return roots;
}

std::size_t ServedDiskCalls::callsUnderWay(const std::string& root) const {
  std::lock_guard guard(lock_);
  const auto found = callsUnderWay_.find(root);
  return found == callsUnderWay_.end() ? 0 : found->second.size();
}

}  // namespace kestrova
