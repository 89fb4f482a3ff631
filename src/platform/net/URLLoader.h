#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "platform/encoding/Bytes.h"
#include "platform/net/URLSession.h"

namespace kestrova {

// A whole answer: its head and its body, decoded.
struct URLLoadResult {
  URLResponse response;
  Bytes body;
};

// Whole requests that block their caller, over one URLSession of the loader's own: for small
// exchanges (token requests, long polls) where a delegate would only collect the bytes.
// Thread-safe: several threads may load at once.
class URLLoader {
 public:
  // Answers larger than `maxBodyBytes` are refused rather than held.
  explicit URLLoader(URLSession::Settings settings = {}, std::size_t maxBodyBytes = std::size_t{64} << 20);
  ~URLLoader();
  URLLoader(const URLLoader&) = delete;
  URLLoader& operator=(const URLLoader&) = delete;

  // Performs `request` and returns the answer, whatever its status. Throws URLError: the transfer's
  // own failure; timedOut ("timed out") when `timeout` passes first; cancelled when `stop` is
  // requested; cannotDecodeContentData when the body passes the loader's limit. A request that ends
  // early is cancelled, so a late answer is dropped.
  URLLoadResult load(URLRequest request, std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Starts `request` with its callbacks going to `taskDelegate` instead of being collected: for
  // answers streamed as they arrive. The delegate hears the task exactly as URLSessionDelegate
  // says, on the session's thread, and must live until its didComplete; cancel() ends the task
  // early (didComplete then reports cancelled unless it had completed already).
  std::uint64_t start(URLRequest request, URLSessionDelegate& taskDelegate);
  void cancel(std::uint64_t taskID);

 private:
  class Collector;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<URLSession> session_;
};

}  // namespace kestrova
