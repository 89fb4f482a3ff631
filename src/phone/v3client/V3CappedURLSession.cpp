/*
 * Runs one HTTP exchange for each load(): the request is copied and completed, a streaming task
 * feeds the answer's body into a collector, and the head the task returns is joined with the
 * collected bytes. Calls share only the loader and the cap; request, collector and task are
 * locals.
 */
#include "phone/v3client/V3CappedURLSession.h"

#include <algorithm>
#include <cmath>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectLanURLSessionStreamingTask.h"
#include "phone/v3client/V3ResponseCollector.h"
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace {

URLSession::Settings http1Only() {
  URLSession::Settings settings;
  settings.http1Only = true;
  return settings;
}

}  // namespace

V3CappedURLSession::V3CappedURLSession(std::size_t limit)
    : limit_(limit), session_(std::make_shared<URLLoader>(http1Only())) {}

// The local static is initialised once even when several threads arrive together; 1 << 20 is
// 1,048,576 bytes.
V3CappedURLSession& V3CappedURLSession::shared() {
  static V3CappedURLSession session(std::size_t{1} << 20);
  return session;
}

V3HTTPResponse V3CappedURLSession::load(const DirectLanURLRequest& request, ByteView body, std::stop_token stop) {
  DirectLanURLRequest sent = request;
  sent.httpBody = Bytes(body.begin(), body.end());
  sent.stopToken = std::move(stop);
  // Rounded up here, so that the task's millisecond form can never shave a second off.
  if (sent.timeoutInterval > 0) sent.timeoutInterval = std::min(std::ceil(sent.timeoutInterval), 86400.0);

  // Declared before the task that is given it, so it is destroyed after the task.
  V3ResponseCollector collector(limit_);
  DirectLanURLSessionStreamingTask task(std::move(sent), DirectLanServerTrustPolicy{}, collector, session_);
  DirectLanHTTPResponse head;
  try {
    head = task.run();
  } catch (const DirectLanSnapshotDownloaderError& error) {
    // The collector never throws this: it is the task's transfer that ended before a head.
    if (error.errorCase() == DirectLanSnapshotDownloaderError::Case::invalidResponse) {
      throw V3TransportError::httpStatus(0);
    }
    // Other downloader errors keep their case and go to the caller.
    throw;
  }

  V3HTTPResponse response;
  response.statusCode = head.statusCode;
  for (const auto& [name, value] : head.headers) response.headers[name] = value;
  response.body = collector.body();
  return response;
}

}  // namespace kestrova
