#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedRequestAdmission.h"
#include "platform/process/ReusedThreads.h"

namespace kestrova {

// Runs a phone's request that may work on the served disks (a V3 route, a file route) on a thread
// of the pool, as a request (ServedRequestAdmission) on that thread, while the caller, the thread
// of the request's connection, waits for its answer. The wait lasts as long as every root the
// request works in answers, however long the request takes (a big listing, a long copy that moves,
// a wait for a folder's lock). Once one of them does not (a call there stood still past the
// patience: the request's own, or one the request waits behind), the caller stops waiting and
// answers at once that the folder is unavailable, so that its connection is free again; the
// request is given up (its later steps are refused) and left on its thread to end when the disk
// answers, its answer dropped. How many such threads a hung disk keeps is bounded by the places of
// the requests' calls (ServedDiskCalls::beginRequestCall), not by the number of requests.
//
// A request whose root refused it or one of its steps is answered the same: its answer, whatever
// the route made of that refusal, is that the folder is unavailable.
class ServedRequestRunner {
 public:
  explicit ServedRequestRunner(ServedDiskCalls& calls = ServedDiskCalls::shared(),
                               ReusedThreads& threads = ReusedThreads::shared())
      : calls_(calls), threads_(threads) {}

  // The request's answer, or nothing when a root it works in is unavailable. `request` must hold
  // what it uses by value or shared ownership: it may outlive this call. `onGiveUp` runs on the
  // caller's thread before it returns nothing for a request still under way (to cut the request off
  // what the caller's connection owns, such as a body still to be read). What the request throws is
  // rethrown here. Where no thread can be had, the request runs on the caller's thread.
  template <class Answer>
  std::optional<Answer> run(std::function<Answer()> request, const std::function<void()>& onGiveUp = {}) {
    auto job = std::make_shared<Job<Answer>>();
    auto work = std::make_shared<std::function<Answer()>>(std::move(request));
    const auto body = [job, work, &calls = calls_] {
      std::optional<Answer> answer;
      std::exception_ptr failure;
      {
        const ServedRequestAdmission scope(job->request, calls);
        try {
          answer.emplace((*work)());
        } catch (...) {
          failure = std::current_exception();
        }
        *work = nullptr;  // what the request held goes before it is told done
      }
      std::lock_guard guard(job->lock);
      job->answer = std::move(answer);
      job->failure = failure;
      job->done = true;
      job->ended.notify_all();
    };
    if (!threads_.start(body)) body();
    if (!waitFor(*job->request, [&](std::chrono::milliseconds slice) {
          std::unique_lock guard(job->lock);
          return job->ended.wait_for(guard, slice, [&] { return job->done; });
        })) {
      job->request->giveUp();
      if (onGiveUp) onGiveUp();
      return std::nullopt;
    }
    std::lock_guard guard(job->lock);
    if (job->request->refused()) return std::nullopt;
    if (job->failure) std::rethrow_exception(job->failure);
    return std::move(job->answer);
  }

 private:
  template <class Answer>
  struct Job {
    std::shared_ptr<ServedRequestAdmission::Request> request = std::make_shared<ServedRequestAdmission::Request>();
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::optional<Answer> answer;
    std::exception_ptr failure;
  };

  // Waits by `waitSlice` (true once the request ended) while every root of `request` answers; false
  // once one does not.
  bool waitFor(const ServedRequestAdmission::Request& request,
               const std::function<bool(std::chrono::milliseconds slice)>& waitSlice) const;

  ServedDiskCalls& calls_;
  ReusedThreads& threads_;
};

}  // namespace kestrova
