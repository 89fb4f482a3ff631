/*
 * Turns the callbacks of a URLSession into blocking calls. A load makes a task, registers it with
 * the collector, starts it and sleeps until the session's thread has gathered the answer, or until
 * the deadline or a stop request. Streamed tasks are registered with a delegate of their own
 * instead, and the collector only passes their callbacks on. In both cases registration has to
 * come before the task is resumed, or the first callbacks would find no entry and be dropped.
 */
#include "platform/net/URLLoader.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace kestrova {

// Gathers each task's answer on the session's thread and hands it to the waiting caller.
class URLLoader::Collector final : public URLSessionDelegate {
 public:
  explicit Collector(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  struct Pending {
    URLLoadResult result;
    std::optional<URLError> error;
    bool done = false;
  };

  void add(std::uint64_t taskID) {
    std::lock_guard guard(lock_);
    pending_[taskID] = Pending{};
  }

  // The finished task's outcome, or nothing when `deadline` or `stop` comes first; the entry is gone
  // afterwards either way.
  std::optional<Pending> wait(std::uint64_t taskID, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop) {
    // Made before the lock is taken: a stop already requested runs the callback at once.
    std::stop_callback wake(stop, [this] {
      // Taking the lock keeps the notification from falling between the waiter's look at
      // stop_requested() and its going to sleep, where it would be lost.
      std::lock_guard inner(lock_);
      changed_.notify_all();
    });
    // Declared after `wake` so that it unlocks first: the callback's destructor waits for a
    // callback running on another thread, and that one needs this lock.
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [&] { return pending_[taskID].done || stop.stop_requested(); });
    Pending pending = std::move(pending_[taskID]);
    pending_.erase(taskID);
    // Only `done` decides, so an answer that is complete by now is returned even if a stop or the
    // deadline came at the same moment.
    if (!pending.done) return std::nullopt;
    return pending;
  }

  void forward(std::uint64_t taskID, URLSessionDelegate& taskDelegate) {
    std::lock_guard guard(lock_);
    forwarded_[taskID] = &taskDelegate;
  }

  void didReceiveResponse(std::uint64_t taskID, const URLResponse& response) override {
    if (auto* taskDelegate = forwardedTo(taskID, false)) return taskDelegate->didReceiveResponse(taskID, response);
    std::lock_guard guard(lock_);
    // A task whose caller has left has no entry any more, and its late callbacks end here without
    // effect.
    if (auto* pending = find(taskID)) pending->result.response = response;
  }

  void didReceiveData(std::uint64_t taskID, ByteView data) override {
    if (auto* taskDelegate = forwardedTo(taskID, false)) return taskDelegate->didReceiveData(taskID, data);
    std::lock_guard guard(lock_);
    auto* pending = find(taskID);
    if (pending == nullptr || pending->done) return;
    // Checked before appending, so the stored body never exceeds the limit; a body of exactly the
    // limit is accepted. Marking the task done makes later pieces, and the completion that follows
    // load()'s cancel, count for nothing.
    if (pending->result.body.size() + data.size() > maxBodyBytes_) {
      pending->error = URLError(URLErrorCode::cannotDecodeContentData,
                                "response body exceeds " + std::to_string(maxBodyBytes_) + " bytes");
      finishLocked(*pending);
      return;
    }
    pending->result.body.insert(pending->result.body.end(), data.begin(), data.end());
  }

  void didComplete(std::uint64_t taskID, const std::optional<URLError>& error) override {
    if (auto* taskDelegate = forwardedTo(taskID, true)) return taskDelegate->didComplete(taskID, error);
    std::lock_guard guard(lock_);
    auto* pending = find(taskID);
    if (pending == nullptr || pending->done) return;
    pending->error = error;
    finishLocked(*pending);
  }

 private:
  // The delegate a streamed task's callbacks go to, called outside the lock; the last callback
  // (`completing`) also ends the forwarding.
  URLSessionDelegate* forwardedTo(std::uint64_t taskID, bool completing) {
    std::lock_guard guard(lock_);
    const auto entry = forwarded_.find(taskID);
    if (entry == forwarded_.end()) return nullptr;
    URLSessionDelegate* taskDelegate = entry->second;
    if (completing) forwarded_.erase(entry);
    return taskDelegate;
  }

  Pending* find(std::uint64_t taskID) {
    const auto entry = pending_.find(taskID);
    return entry == pending_.end() ? nullptr : &entry->second;
  }
  // Needs lock_ held. Concurrent loads sleep on the one condition variable, so they are all woken
  // and look at their own entry.
  void finishLocked(Pending& pending) {
    pending.done = true;
    changed_.notify_all();
  }

  const std::size_t maxBodyBytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, URLSessionDelegate*> forwarded_;
};

// The collector is made first because the session is given a reference to it and may call it from
// its own thread.
URLLoader::URLLoader(URLSession::Settings settings, std::size_t maxBodyBytes)
    : collector_(std::make_unique<Collector>(maxBodyBytes)),
      session_(std::make_unique<URLSession>(settings, *collector_)) {}

URLLoader::~URLLoader() {
  // The session's thread calls the collector: it goes first.
  session_.reset();
}

URLLoadResult URLLoader::load(URLRequest request, std::chrono::milliseconds timeout, std::stop_token stop) {
  // Fixed before the task is made, so time spent queued counts towards the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::uint64_t taskID = session_->makeTask(std::move(request));
  collector_->add(taskID);
  session_->resume(taskID);
  auto outcome = collector_->wait(taskID, deadline, stop);
  // An error can also mean an oversized body whose transfer is still running. For a transfer that
  // has already ended the session finds no such task and does nothing.
  if (!outcome || outcome->error) session_->cancel(taskID);
  if (!outcome) {
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
    throw URLError(URLErrorCode::timedOut, "timed out");
  }
  if (outcome->error) throw *outcome->error;
  return std::move(outcome->result);
}

std::uint64_t URLLoader::start(URLRequest request, URLSessionDelegate& taskDelegate) {
  const std::uint64_t taskID = session_->makeTask(std::move(request));
  collector_->forward(taskID, taskDelegate);
  session_->resume(taskID);
  return taskID;
}

void URLLoader::cancel(std::uint64_t taskID) { session_->cancel(taskID); }

}  // namespace kestrova
