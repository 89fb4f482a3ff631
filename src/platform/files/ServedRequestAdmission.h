#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

// The phone's request that this thread answers, and the served roots it works in. Whoever runs a
// request that may work on the served disks (ServedRequestRunner, for the V3 hand-off and the file
// routes) opens one on the thread that runs it; whoever first learns which root a request works
// in, before any step on that root's disk (the origin mapping of index records and of snapshot
// items, a listing on demand), calls admit(), and each step on a served disk (ServedDiskStep) takes
// its call's place through beginCall(). So the rule lives in those few places, never beside each
// call on a disk.
//
// A root lets a request in while it answers (no call on it has stood still past the patience);
// how many requests it holds does not matter, only its calls do (ServedDiskCalls::beginRequestCall).
// Work that runs on no such thread (the crawl, the watch, a sweep) is counted by its marks alone.
// Scopes nest: an inner one counts for its thread until it ends. One thread only, the one that
// opened it.
class ServedRequestAdmission {
 public:
  // What one request works in, shared between the thread that runs it and one that waits for it.
  class Request {
   public:
    // The roots it was let into, sorted.
    std::vector<std::string> roots() const;
    // Whether a root refused it or one of its steps (the root was not answering): its answer,
    // whatever the route made of the refusal, is that the root is unavailable.
    bool refused() const { return refused_.load(); }
    // The one who waited for it answered without it: its steps from now on are refused at once.
    void giveUp() { givenUp_.store(true); }

   private:
    friend class ServedRequestAdmission;
    mutable std::mutex lock_;  // guards roots_
    std::set<std::string> roots_;
    std::atomic<bool> refused_{false};
    std::atomic<bool> givenUp_{false};
  };

  explicit ServedRequestAdmission(std::shared_ptr<Request> request = std::make_shared<Request>(),
                                  ServedDiskCalls& calls = ServedDiskCalls::shared());
  ~ServedRequestAdmission();
  ServedRequestAdmission(const ServedRequestAdmission&) = delete;
  ServedRequestAdmission& operator=(const ServedRequestAdmission&) = delete;

  // Lets the request this thread answers into `root` (a served root's standardized path): true
  // when it is let in, now or earlier in the same request, and when this thread answers no request;
  // false when the root is not answering (or the request was given up), which the caller answers at
  // once as the root being unavailable, before any step on its disk.
  static bool admit(const std::string& root);

  // Whether this thread answers a request that was given up (its caller answered without it): a
  // wait it is in (for a folder's lock, say) should end, as its steps are refused.
  static bool givenUp();

  // The place of one call on `root` for the request this thread answers, held for the call's
  // length (ServedDiskStep): the request is let into the root first, then given a place
  // (ServedDiskCalls::beginRequestCall), which may wait while the root's places are taken by calls
  // that move. Nothing to hold when this thread answers no request or holds a place on that root
  // already (a step inside a step). refused() when the root is not answering or the request was
  // given up: no call may be made then.
  class Call {
   public:
    explicit Call(const std::string& root);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool refused() const { return refused_; }

   private:
    ServedRequestAdmission* scope_ = nullptr;  // the scope whose place this holds, if any
    std::string root_;
    std::optional<ServedDiskCalls::RequestCall> place_;
    bool refused_ = false;
  };

  const std::shared_ptr<Request>& request() const { return request_; }

 private:
  // Marks the request refused; false, for the caller to return.
  bool refuse();
  // The scope of the request this thread answers, if any.
  static ServedRequestAdmission* current();

  ServedDiskCalls& calls_;
  const std::shared_ptr<Request> request_;
  ServedRequestAdmission* const outer_;  // the thread's scope before this one
  std::set<std::string> callPlacesHeld_;  // roots on which this thread holds a call's place now
};

}  // namespace kestrova
