#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3Transport.h"

namespace kestrova::v3clienttest {

// A transport that logs every request and answers it with `answer`: the loopback transport's
// exchange for real answers, or a script for answers an agent should never give.
class RecordingTransport final : public V3Transport {
 public:
  using Answer = std::function<Bytes(V3Route route, ByteView body, std::stop_token stop)>;

  explicit RecordingTransport(Answer answer) : answer_(std::move(answer)) {}

  Bytes exchange(V3Route route, ByteView body, std::stop_token stop) override {
    {
      std::lock_guard lock(lock_);
      log_.emplace_back(route, Bytes(body.begin(), body.end()));
    }
    return answer_(route, body, std::move(stop));
  }

  std::vector<V3Route> routes() const {
    std::lock_guard lock(lock_);
    std::vector<V3Route> result;
    for (const auto& entry : log_) result.push_back(entry.first);
    return result;
  }

  // The decoded bodies sent on `route` so far, in order.
  template <class Request>
  std::vector<Request> requests(V3Route route) const {
    std::lock_guard lock(lock_);
    std::vector<Request> result;
    for (const auto& [sentRoute, body] : log_) {
      if (sentRoute == route) result.push_back(V3Protocol::decode<Request>(body));
    }
    return result;
  }

 private:
  Answer answer_;
  mutable std::mutex lock_;
  std::vector<std::pair<V3Route, Bytes>> log_;
};

// The exception `attempt` throws as Failure; nothing when it throws nothing (another type escapes).
template <class Failure>
std::optional<Failure> failureOf(const std::function<void()>& attempt) {
  try {
    attempt();
  } catch (const Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// An envelope carrying `value` as the result.
template <class Result>
Bytes answerWith(const Result& value) {
  return V3Protocol::encode(V3Response<Result>(value));
}

}  // namespace kestrova::v3clienttest
