#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/lan/DirectLanStreamingResponseHandler.h"
#include "platform/net/URLLoader.h"

namespace kestrova {

// One request streamed over a URL session: the session's thread hands the head and each body
// chunk to the handler as they arrive, so the task keeps no body bytes and a slow handler slows the
// transfer rather than piling bytes up. The pooled session of the request's destination
// (DirectLanURLSessionPool::shared) is used unless one is given; a pinned session trusts the Mac by
// its pin alone.
//
// run() throws: the handler's first exception (the transfer is cancelled at once, and the handler's
// error wins over the cancellation the transfer then reports); URLError(cancelled) once the
// request's stop token is asked to stop; the transfer's own URLError (connection, TLS, a pin
// mismatch, timedOut after the request's timeoutInterval without a byte moving, 60 s when not
// above 0); DirectLanSnapshotDownloaderError(invalidResponse) for a transfer that ended without a
// head. Any status is an answer.
class DirectLanURLSessionStreamingTask final : private URLSessionDelegate {
 public:
  // The handler must outlive run().
  DirectLanURLSessionStreamingTask(DirectLanURLRequest request, DirectLanServerTrustPolicy serverTrustPolicy,
                                   DirectLanStreamingResponseHandler& handler, std::shared_ptr<URLLoader> session = nullptr);

  // Performs the request once; one run() per task.
  DirectLanHTTPResponse run();

 private:
  void didReceiveResponse(std::uint64_t taskID, const URLResponse& response) override;
  void didReceiveData(std::uint64_t taskID, ByteView data) override;
  void didComplete(std::uint64_t taskID, const std::optional<URLError>& error) override;
  // Keeps the first handler failure; later ones are dropped.
  void recordHandlerError(std::exception_ptr error);

  const DirectLanURLRequest request_;
  const DirectLanServerTrustPolicy serverTrustPolicy_;
  DirectLanStreamingResponseHandler& handler_;
  std::shared_ptr<URLLoader> session_;
  std::uint64_t taskID_ = 0;

  std::mutex lock_;  // guards the fields below
  std::condition_variable completedChanged_;
  bool completed_ = false;
  std::optional<DirectLanHTTPResponse> response_;
  std::exception_ptr handlerError_;
  std::optional<URLError> transportError_;
};

}  // namespace kestrova
