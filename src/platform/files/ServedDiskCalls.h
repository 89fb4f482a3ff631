#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// A served folder's disk may stop answering (a network mount whose server went away, a disk that
// hangs): a call into it then does not return, and whatever waits for that call waits with it. This
// is where such calls go when the thread making them must go on regardless (the run loop, a holder
// of a lock others wait on, a stop): the call runs on a worker of its own, the caller waits for it
// at most its patience and goes on without it past that, and the worker is left to end when the disk
// answers, or with the process. Meanwhile the root counts as not answering, so that whoever answers
// for it can say so at once instead of waiting too.
//
// A call is judged by its progress, not by its length: a listing of a big folder, a scan or a hash
// renews its mark at each step it makes (Mark::progressed, or progressed() from code that does not
// see the mark), so a big folder or a slow disk answers as long as it moves. A root is not answering
// only while one of its calls has stood still for longer than the patience.
//
// Requests made by phones are counted per root too (admitRequest): each root holds at most a bound
// of them at once, so that requests held by one root's disk never take the places every other root's
// requests need (connections, threads).
//
// Roots are named by the caller (a served root's standardized path); a call is counted under the
// root it names only. Thread-safe.
class ServedDiskCalls {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds defaultPatience{2000};
  // Requests one root may hold at once (admitRequest): well below the connections one address may
  // hold (LanConnectionSlots), so that a root whose disk hangs leaves every address its places.
  static constexpr std::size_t defaultRequestBound = 8;

  // The process's one registry. Never destroyed: workers left on a hung disk may outlive main().
  static ServedDiskCalls& shared();

  // Another instance (tests) must outlive every worker it started.
  explicit ServedDiskCalls(ThreadStarter starter = systemThreadStarter());
  ServedDiskCalls(const ServedDiskCalls&) = delete;
  ServedDiskCalls& operator=(const ServedDiskCalls&) = delete;

  // A call on `root` under way for as long as the mark lives, judged from its last progress. The
  // innermost mark of a thread is the one progressed() renews; a mark ends on the thread that made it.
  class Mark {
   public:
    Mark(ServedDiskCalls& calls, std::string root);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

    // The call moved on (a batch of names read, an entry examined, a block read or written).
    void progressed() noexcept;

   private:
    friend class ServedDiskCalls;
    ServedDiskCalls& calls_;
    std::string root_;
    std::atomic<SteadyClock::rep> lastProgress_;
    Mark* const outer_;  // the thread's innermost mark before this one
    std::uint64_t number_;
  };

  // Renews the innermost mark this thread holds; nothing when it holds none. Cheap (one clock read).
  static void progressed() noexcept;

  // A phone's request working in `root`, counted there for as long as it lives (see admitRequest).
  class RequestHold {
   public:
    RequestHold(RequestHold&& other) noexcept;
    RequestHold& operator=(RequestHold&&) = delete;
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;
    ~RequestHold();

   private:
    friend class ServedDiskCalls;
    RequestHold(ServedDiskCalls* calls, std::string root) : calls_(calls), root_(std::move(root)) {}
    ServedDiskCalls* calls_;  // null once moved from
    std::string root_;
  };

  // Lets a request into `root` when the root answers and holds fewer than `bound` requests; nothing
  // otherwise, which the caller answers at once as the root being unavailable, holding nothing.
  std::optional<RequestHold> admitRequest(const std::string& root, std::size_t bound = defaultRequestBound,
                                         std::chrono::milliseconds patience = defaultPatience);
  // Requests admitted into `root` and not ended yet.
  std::size_t requestsHeld(const std::string& root) const;

  // Runs `work` on a thread of its own, marked under `root`, and waits at most `patience` for it to
  // move on: the wait lasts while the work keeps making progress (see Mark), and ends once it stood
  // still for `patience`. True once it ended (what it threw is rethrown here); false when it is still
  // under way: it goes on alone, so it must hold what it uses by value or by shared ownership, never
  // by reference to the caller's locals. Where no thread can be started, runs it on the caller's
  // thread (and so waits for it): the work is done all the same.
  bool runWithin(const std::string& root, std::chrono::milliseconds patience, std::function<void()> work);

  // Starts `work` on a thread of its own, marked under `root`, and returns at once. What it throws
  // is dropped (the work reports its own outcome). Where no thread can be started, runs it here.
  void runDetached(const std::string& root, std::function<void()> work);

  // Whether no call on `root` has stood still for longer than `patience`.
  bool answering(const std::string& root, std::chrono::milliseconds patience = defaultPatience) const;
  // The roots that are not answering, sorted.
  std::vector<std::string> notAnswering(std::chrono::milliseconds patience = defaultPatience) const;
  // Marks under way on `root` (threads in a call there), still or moving.
  std::size_t callsUnderWay(const std::string& root) const;

 private:
  std::uint64_t begin(Mark& mark);
  void end(const Mark& mark);
  // Starts `body` detached; false when no thread could be started.
  bool startDetached(std::function<void()> body);
  // When the mark numbered `number` under `root` last moved on; nothing once it ended.
  std::optional<SteadyClock::time_point> lastProgressOf(const std::string& root, std::uint64_t number) const;
  // Whether a mark of `calls` stood still since before `oldestAllowed`. lock_ held.
  static bool anyStill(const std::map<std::uint64_t, const Mark*>& calls, SteadyClock::rep oldestAllowed);

  const ThreadStarter starter_;
  mutable std::mutex lock_;  // guards the three fields below
  std::uint64_t nextNumber_ = 0;
  std::map<std::string, std::map<std::uint64_t, const Mark*>> callsUnderWay_;
  std::map<std::string, std::size_t> requestsHeld_;
};

}  // namespace kestrova
