#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/common/AgentWakeup.h"
#include "agent/runtime/AgentSnapshotService.h"
#include "platform/process/AllocatorTuning.h"
#include "platform/process/ThreadGroup.h"
#include "platform/time/Date.h"

namespace kestrova {

// The one snapshot export under way, on a thread of its own, and what it leaves for whoever takes
// its outcome. A scan reads every served folder, and a folder whose disk stops answering holds the
// scan until it answers: the thread that starts the export (the run loop) waits for it at most
// its patience and goes on, and the outcome is taken in by a later look once the export has
// ended. The export's thread is joined only once it has ended; one still under way when the run
// is destroyed is detached and left to end with the process (it holds what it uses itself).
//
// On its own thread also for the memory's sake: what the scan allocates and frees stays in that
// thread's heap (the C library gives each thread one), not in the loop's, from which every tick
// allocates; the thread gives back its heap's free top as the scan ends, and what its ending
// frees goes back with heap tops given back too (until the outcome is taken).
//
// Thread-safe.
class AgentSnapshotExportRun {
 public:
  using Work = std::function<std::optional<AgentSnapshotExport>()>;

  // Who takes the outcome: the tick takes those of the exports it started, the LAN refresh its own.
  enum class Taker { tick, refresh };

  // What the export was started for, handed back with its outcome.
  struct Request {
    Date generatedAt;
    bool full = true;
    std::optional<AgentFileEventBatch> fileEvents;  // what it covers, handed back when it fails
    Taker taker = Taker::tick;
  };

  struct Outcome {
    Request request;
    std::optional<AgentSnapshotExport> exported;
    std::exception_ptr failure;  // set when the export threw
  };

  explicit AgentSnapshotExportRun(ThreadStarter starter = systemThreadStarter());
  // Joins an export's thread that has ended; detaches one still under way. No onEnded after.
  ~AgentSnapshotExportRun();
  AgentSnapshotExportRun(const AgentSnapshotExportRun&) = delete;
  AgentSnapshotExportRun& operator=(const AgentSnapshotExportRun&) = delete;

  // Starts `work` on a thread of its own, unless an export is under way or an ended one's outcome
  // is not taken yet: false then, and nothing is started. `onEnded` is called on the export's
  // thread as it ends (never after the run is destroyed). Where no thread can be started the work
  // runs here, before this returns: a phone must never be answered as if the folders were empty
  // for want of a thread.
  bool start(Request request, Work work, std::function<void()> onEnded = {});

  // Waits at most `patience` (max: without bound) for the export under way to end; whether none is
  // under way now.
  bool waitFor(std::chrono::milliseconds patience) const;
  // Waits, without bound, for the export under way to end.
  void waitForEnd() const;

  // The ended export's outcome, when `taker` is the one it was started for; the next start may
  // come then. Nothing while it is under way, or when none ended.
  std::optional<Outcome> take(Taker taker);

  // The export under way, or its outcome, goes to the tick from now on: for a refresh that stops
  // waiting for it.
  void leaveToTick();

  // An export is under way, or its outcome waits to be taken.
  bool busy() const;
  // An export is under way.
  bool running() const;

 private:
  struct Shared {
    mutable std::mutex lock;  // guards every field below
    mutable std::condition_variable ended;
    bool running = false;
    Taker taker = Taker::tick;  // of the export under way or ended
    std::optional<Outcome> outcome;
    std::function<void()> onEnded;  // cleared when the run goes
    std::thread thread;
    // From the export's end until its outcome is taken: the ending thread's frees give back heap tops.
    std::unique_ptr<AllocatorTuning::GivingBackHeapTops> endingThread;
  };

  const ThreadStarter starter_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kestrova
