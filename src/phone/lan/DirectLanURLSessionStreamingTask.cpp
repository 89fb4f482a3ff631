/*
 * Turns a loader's callbacks into one blocking call. run() starts the transfer and waits, while
 * the callbacks pass the head and then the body to the handler and leave the outcome in fields
 * guarded by lock_. The handler is called without that lock, and what it throws is stored and
 * thrown again on the thread that called run(). Only didComplete ends the wait, even after a
 * failure or a stop.
 */
#include "phone/lan/DirectLanURLSessionStreamingTask.h"

#include <chrono>
#include <cmath>
#include <stop_token>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectLanURLSessionPool.h"

namespace kestrova {

DirectLanURLSessionStreamingTask::DirectLanURLSessionStreamingTask(DirectLanURLRequest request,
                                                                   DirectLanServerTrustPolicy serverTrustPolicy,
                                                                   DirectLanStreamingResponseHandler& handler,
                                                                   std::shared_ptr<URLLoader> session)
    : request_(std::move(request)),
      serverTrustPolicy_(std::move(serverTrustPolicy)),
      handler_(handler),
      session_(std::move(session)) {}

DirectLanHTTPResponse DirectLanURLSessionStreamingTask::run() {
  if (!session_) session_ = DirectLanURLSessionPool::shared().session(request_, serverTrustPolicy_);
  URLRequest wire;
  wire.method = request_.httpMethod.empty() ? std::string("GET") : request_.httpMethod;
  wire.url = request_.url;
  wire.headers = request_.headers;
  if (!request_.httpBody.empty()) wire.body = request_.httpBody;
  // NaN, infinity, zero and negative values become 60 s, and 200,000 s is cut to 86,400 s, which
  // also keeps the conversion to whole milliseconds in range.
  const double seconds = std::isfinite(request_.timeoutInterval) && request_.timeoutInterval > 0
                             ? std::min(request_.timeoutInterval, 86'400.0)
                             : 60.0;
  wire.idleTimeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));

  const std::uint64_t taskID = session_->start(std::move(wire), *this);
  {
    // A stop cancels the transfer; its didComplete then ends the wait, so the task never goes away
    // while the session could still call it.
    const std::stop_callback stop(request_.stopToken, [&] { session_->cancel(taskID); });
    std::unique_lock guard(lock_);
    // The predicate covers a transfer that completed before the wait began, as well as spurious
    // wake-ups.
    completedChanged_.wait(guard, [&] { return completed_; });
  }
  std::lock_guard guard(lock_);
  if (handlerError_) std::rethrow_exception(handlerError_);
  // Checked before the response, so a connection lost halfway through the body throws although a
  // head had arrived.
  if (transportError_) throw *transportError_;
  if (!response_) throw DirectLanSnapshotDownloaderError::invalidResponse();
  return *response_;
}

void DirectLanURLSessionStreamingTask::didReceiveResponse(std::uint64_t taskID, const URLResponse& response) {
  DirectLanHTTPResponse head;
  head.url = request_.url;
  head.statusCode = response.status;
  head.headers = response.headers;
  try {
    handler_.receive(head);
  } catch (...) {
    recordHandlerError(std::current_exception());
    session_->cancel(taskID);
    return;
  }
  std::lock_guard guard(lock_);
  // Stored only once the handler has accepted the head; didReceiveData drops body bytes until
  // then.
  response_ = std::move(head);
}

void DirectLanURLSessionStreamingTask::didReceiveData(std::uint64_t taskID, ByteView data) {
  {
    std::lock_guard guard(lock_);
    // Chunks the session had in hand when the handler failed go nowhere.
    if (handlerError_ || !response_) return;
  }
  if (data.empty()) return;
  try {
    handler_.receive(data);
  } catch (...) {
    recordHandlerError(std::current_exception());
    session_->cancel(taskID);
  }
}

void DirectLanURLSessionStreamingTask::didComplete(std::uint64_t, const std::optional<URLError>& error) {
  std::lock_guard guard(lock_);
  transportError_ = error;
  completed_ = true;
  // Notified with the lock held: run() cannot return, and its caller cannot destroy the condition
  // variable, before this call is over.
  completedChanged_.notify_all();
}

// Takes lock_ itself, so a caller must not hold it: std::mutex is not recursive.
void DirectLanURLSessionStreamingTask::recordHandlerError(std::exception_ptr error) {
  std::lock_guard guard(lock_);
  if (!handlerError_) handlerError_ = std::move(error);
}

}  // namespace kestrova
