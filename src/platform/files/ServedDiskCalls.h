#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
// Roots are named by the caller (a served root's standardized path); a call is counted under the
// root it names only. Thread-safe.
class ServedDiskCalls {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds defaultPatience{2000};

  // The process's one registry. Never destroyed: workers left on a hung disk may outlive main().
  static ServedDiskCalls& shared();

  // Another instance (tests) must outlive every worker it started.
  explicit ServedDiskCalls(ThreadStarter starter = systemThreadStarter());
  ServedDiskCalls(const ServedDiskCalls&) = delete;
  ServedDiskCalls& operator=(const ServedDiskCalls&) = delete;

  // A call on `root` under way for as long as the mark lives.
  class Mark {
   public:
    Mark(ServedDiskCalls& calls, std::string root);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    ServedDiskCalls& calls_;
    std::string root_;
    std::uint64_t number_;
  };

  // Runs `work` on a thread of its own, marked under `root`, and waits at most `patience` for it.
  // True once it ended in time (what it threw is rethrown here); false when it is still under way:
  // it goes on alone, so it must hold what it uses by value or by shared ownership, never by
  // reference to the caller's locals. Where no thread can be started, runs it on the caller's
  // thread (and so waits for it): the work is done all the same.
  bool runWithin(const std::string& root, std::chrono::milliseconds patience, std::function<void()> work);

  // Starts `work` on a thread of its own, marked under `root`, and returns at once. What it throws
  // is dropped (the work reports its own outcome). Where no thread can be started, runs it here.
  void runDetached(const std::string& root, std::function<void()> work);

  // Whether no call on `root` has been under way for longer than `patience`.
  bool answering(const std::string& root, std::chrono::milliseconds patience = defaultPatience) const;
  // The roots that are not answering, sorted.
  std::vector<std::string> notAnswering(std::chrono::milliseconds patience = defaultPatience) const;

 private:
  std::uint64_t begin(const std::string& root);
  void end(const std::string& root, std::uint64_t number);
  // Starts `body` detached; false when no thread could be started.
  bool startDetached(std::function<void()> body);

  const ThreadStarter starter_;
  mutable std::mutex lock_;  // guards the two fields below
  std::uint64_t nextNumber_ = 0;
  std::map<std::string, std::map<std::uint64_t, SteadyClock::time_point>> callsUnderWay_;
};

}  // namespace kestrova
