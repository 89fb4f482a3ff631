/*
 * Gives callers a blocking HTTP exchange on top of a URL session driven by callbacks. load() makes
 * a task, enters it in the table, resumes it and sleeps until it is done or a stop is requested.
 * Meanwhile the session's thread passes head and data to the task's collector; completion, or an
 * exception from the collector, marks the task done. One mutex guards the table, and load() reads
 * the body only after the entry has left it.
 */
#include "core/v3client/V3CappedURLSession.h"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "core/v3client/V3ResponseCollector.h"
#include "core/v3client/V3TransportError.h"

namespace kestrova {

// Each task's head, collector and outcome, filled on the session's thread and read by the caller.
class V3CappedURLSession::Tasks final : public URLSessionDelegate {
 public:
  struct Task {
    std::string url;
    std::shared_ptr<V3ResponseCollector> collector;
    std::optional<URLResponse> head;
    std::exception_ptr failure;
    // Once set, find() hides the entry, so the first outcome stands and later callbacks change
    // nothing.
    bool done = false;
  };

  void add(std::uint64_t taskID, std::string url, std::shared_ptr<V3ResponseCollector> collector) {
    std::lock_guard guard(lock_);
    tasks_[taskID] = Task{std::move(url), std::move(collector), std::nullopt, nullptr, false};
  }

  // The task once it ended, or nothing when `stop` came first; forgotten either way.
  std::optional<Task> wait(std::uint64_t taskID, const std::stop_token& stop) {
    // Made before the lock is taken: a stop already requested runs the callback at once.
    std::stop_callback wake(stop, [this] {
      // Taking the lock keeps the notification from falling between the waiter's test and its
      // sleep, where it would be lost.
      std::lock_guard inner(lock_);
      changed_.notify_all();
    });
    // Declared after wake so that it unlocks first: destroying wake waits for a callback running
    // on another thread, and that callback needs this lock.
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return tasks_[taskID].done || stop.stop_requested(); });
    Task task = std::move(tasks_[taskID]);
    tasks_.erase(taskID);
    // A task that finished is returned even when a stop was requested as well.
    if (!task.done) return std::nullopt;
    return task;
  }

  void didReceiveResponse(std::uint64_t taskID, const URLResponse& response) override {
    std::lock_guard guard(lock_);
    Task* task = find(taskID);
    if (task == nullptr) return;
    task->head = response;
    DirectLanHTTPResponse head{task->url, response.status, response.headers};
    deliver(*task, [&] { task->collector->receive(head); });
  }

  void didReceiveData(std::uint64_t taskID, Bytes data) override {
    std::lock_guard guard(lock_);
    if (Task* task = find(taskID)) deliver(*task, [&] { task->collector->receive(ByteView(data)); });
  }

  void didComplete(std::uint64_t taskID, const std::optional<URLError>& error) override {
    std::lock_guard guard(lock_);
    Task* task = find(taskID);
    if (task == nullptr) return;
    if (error) task->failure = std::make_exception_ptr(*error);
    finish(*task);
  }

 private:
  Task* find(std::uint64_t taskID) {
    const auto entry = tasks_.find(taskID);
    return entry == tasks_.end() || entry->second.done ? nullptr : &entry->second;
  }
  template <class Delivery>
  void deliver(Task& task, const Delivery& delivery) {
    try {
      delivery();
    } catch (...) {
      // Kept for the caller, who gets it through wait(), so that it does not unwind into the
      // session's thread.
      task.failure = std::current_exception();
      finish(task);
    }
  }
  void finish(Task& task) {
    task.done = true;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Task> tasks_;
};

V3CappedURLSession::V3CappedURLSession(std::size_t limit)
    : limit_(limit), tasks_(std::make_unique<Tasks>()), session_([this] {
        // This runs during member initialisation and the session takes *tasks_, so tasks_ has to
        // be declared before session_.
        URLSession::Settings settings;
        settings.http1Only = true;
        return std::make_unique<URLSession>(settings, *tasks_);
      }()) {}

V3CappedURLSession::~V3CappedURLSession() {
  // The session's thread calls the task table: it goes first.
  session_.reset();
}

V3CappedURLSession& V3CappedURLSession::shared() {
  static V3CappedURLSession session(std::size_t{1} << 20);
  return session;
}

V3HTTPResponse V3CappedURLSession::load(const DirectLanURLRequest& request, ByteView body, std::stop_token stop) {
  URLRequest urlRequest;
  urlRequest.method = request.httpMethod;
  urlRequest.url = request.url;
  urlRequest.headers = request.headers;
  urlRequest.body = Bytes(body.begin(), body.end());
  if (request.timeoutInterval > 0) {
    // Rounded up to whole seconds and capped at a day: 2.3 becomes 3000 ms. Zero or less leaves
    // the request's default idleTimeout.
    const double seconds = std::min(std::ceil(request.timeoutInterval), 86400.0);
    urlRequest.idleTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
  }
  auto collector = std::make_shared<V3ResponseCollector>(limit_);
  const std::uint64_t taskID = session_->makeTask(std::move(urlRequest));
  tasks_->add(taskID, request.url, collector);
  // Resumed only after add(), because callbacks for a task that is not in the table are dropped.
  session_->resume(taskID);
  auto task = tasks_->wait(taskID, stop);
  // A collector's exception ends the wait while the transfer may still be running, so it is
  // cancelled just as on a stop.
  if (!task || task->failure) session_->cancel(taskID);
  if (!task) throw URLError(URLErrorCode::cancelled, "cancelled");
  if (task->failure) std::rethrow_exception(task->failure);
  // The task completed without an error, yet no head arrived, so there is no status to report but
  // 0.
  if (!task->head) throw V3TransportError::httpStatus(0);

  V3HTTPResponse response;
  response.statusCode = task->head->status;
  for (const auto& [name, value] : task->head->headers) response.headers[name] = value;
  response.body = collector->body();
  return response;
}

}  // namespace kestrova
