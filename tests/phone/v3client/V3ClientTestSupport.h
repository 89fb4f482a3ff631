#pragma once

#include <algorithm>
#include <functional>
#include <memory>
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

  // Readies as the network transport does: the body is written when the request is readied (and
  // logged apart), and that body is what the exchange sends.
  bool readiesAhead = false;

  std::unique_ptr<PreparedRequest> prepare(V3Route route, std::function<Bytes()> body) override {
    if (!readiesAhead) return V3Transport::prepare(route, std::move(body));
    Bytes written = body();
    std::lock_guard lock(lock_);
    readied_.emplace_back(route, written);
    peakHeld_ = std::max(peakHeld_, ++held_);
    return std::make_unique<Readied>(*this, route, std::move(body), std::move(written));
  }
  Bytes exchangePrepared(PreparedRequest& prepared, std::stop_token stop) override {
    if (auto* ours = dynamic_cast<Readied*>(&prepared)) return exchange(prepared.route(), ours->written, stop);
    return V3Transport::exchangePrepared(prepared, std::move(stop));
  }

  // The decoded bodies readied on `route`, in order, and the most requests readied and not yet dropped.
  template <class Request>
  std::vector<Request> readied(V3Route route) const {
    std::lock_guard lock(lock_);
    std::vector<Request> result;
    for (const auto& [readiedRoute, body] : readied_) {
      if (readiedRoute == route) result.push_back(V3Protocol::decode<Request>(body));
    }
    return result;
  }
  int peakHeld() const {
    std::lock_guard lock(lock_);
    return peakHeld_;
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
  class Readied final : public PreparedRequest {
   public:
    Readied(RecordingTransport& owner, V3Route route, std::function<Bytes()> body, Bytes writtenBody)
        : PreparedRequest(route, std::move(body)), written(std::move(writtenBody)), owner_(owner) {}
    ~Readied() override {
      std::lock_guard lock(owner_.lock_);
      --owner_.held_;
    }
    const Bytes written;

   private:
    RecordingTransport& owner_;
  };

  Answer answer_;
  mutable std::mutex lock_;
  std::vector<std::pair<V3Route, Bytes>> log_;
  std::vector<std::pair<V3Route, Bytes>> readied_;
  int held_ = 0;
  int peakHeld_ = 0;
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
