#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ReusedThreads.h"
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
// The calls that phones' requests make (RequestCall) are bounded per root and in all: a request
// whose call would pass the bound waits for a place while the calls holding them move on, and is
// refused only once one of them stands still. So a disk that hangs keeps at most its bound of
// requests' threads, however many phones ask, while a busy disk (slow downloads, a long copy that
// moves) refuses nobody.
//
// Roots are named by the caller (a served root's standardized path); a call is counted under the
// root it names only. Thread-safe.
class ServedDiskCalls {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds defaultPatience{2000};
  // Calls of phones' requests under way at once on one root, and on all roots together
  // (beginRequestCall): well below the connections the server holds, so that any number of hung
  // disks leave threads and connections for every other folder.
  static constexpr std::size_t defaultRequestCallsPerRoot = 4;
  static constexpr std::size_t defaultRequestCallsInAll = 16;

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

  // A place for one call of a phone's request on `root` (see beginRequestCall), given back when it
  // is destroyed.
  class RequestCall {
   public:
    RequestCall(RequestCall&& other) noexcept;
    RequestCall& operator=(RequestCall&&) = delete;
    RequestCall(const RequestCall&) = delete;
    RequestCall& operator=(const RequestCall&) = delete;
    ~RequestCall();

   private:
    friend class ServedDiskCalls;
    RequestCall(ServedDiskCalls* calls, std::string root) : calls_(calls), root_(std::move(root)) {}
    ServedDiskCalls* calls_;  // null once moved from
    std::string root_;
  };

  // A place for a call of a phone's request on `root`: at once while the root has fewer than
  // `perRoot` such calls under way and all roots together fewer than `inAll` (a root with none may
  // always make one, so that hung disks elsewhere never shut out a root that answers). Otherwise
  // it waits for a place for as long as the root answers; nothing once a call on the root has
  // stood still past `patience`, or once `givenUp` (when given) reads true: the caller then makes
  // no call and answers the root as unavailable.
  std::optional<RequestCall> beginRequestCall(const std::string& root, const std::atomic<bool>* givenUp = nullptr,
                                              std::size_t perRoot = defaultRequestCallsPerRoot,
                                              std::size_t inAll = defaultRequestCallsInAll,
                                              std::chrono::milliseconds patience = defaultPatience);
  // Calls of requests under way on `root`.
  std::size_t requestCallsUnderWay(const std::string& root) const;

  // Runs `work` on a thread of the pool (ReusedThreads), marked under `root`, and waits at most
  // `patience` for it to move on: the wait lasts while the work keeps making progress (see Mark), and ends once it stood
  // still for `patience`. True once it ended (what it threw is rethrown here); false when it is still
  // under way: it goes on alone, so it must hold what it uses by value or by shared ownership, never
  // by reference to the caller's locals. Where no thread can be started, runs it on the caller's
  // thread (and so waits for it): the work is done all the same.
  bool runWithin(const std::string& root, std::chrono::milliseconds patience, std::function<void()> work);

  // Starts `work` on a thread of the pool, marked under `root`, and returns at once. What it throws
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
  // answering(), lock_ held.
  bool answeringLocked(const std::string& root, std::chrono::milliseconds patience) const;
  void endRequestCall(const std::string& root);

  ReusedThreads threads_;
  mutable std::mutex lock_;  // guards the fields below
  std::condition_variable requestCallEnded_;
  std::uint64_t nextNumber_ = 0;
  std::map<std::string, std::map<std::uint64_t, const Mark*>> callsUnderWay_;
  std::map<std::string, std::size_t> requestCalls_;  // only roots with calls under way
  std::size_t requestCallsInAll_ = 0;
};

}  // namespace kestrova
