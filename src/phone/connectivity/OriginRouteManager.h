#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "phone/connectivity/NetworkPathSource.h"
#include "phone/connectivity/OriginRacePolicy.h"
#include "phone/connectivity/OriginRouteCache.h"
#include "phone/connectivity/OriginRouteCandidate.h"
#include "platform/time/Clock.h"

namespace kestrova {

// How every client request finds its way to a paired computer (an origin). Cheapest first:
//   1. the hot route: the candidate that worked for this origin on the same network (identity and
//      generation) less than hotLifetime ago is used at once, without a probe;
//   2. a race: each candidate is probed after its own delay (raceSchedule; the route the cache
//      remembers for this origin and network goes first) and the operation runs on the first that
//      answers; a route failure of the operation moves on to the next that answers, without a new
//      race;
//   3. after a public or relay success, a failback thread probes the better candidates (LAN before
//      public before relay) after each of the policy's failback delays and, when one answers, makes
//      it the remembered route and drops the hot route, so the next call races it first.
// Any published path change clears every hot route and stops every failback.
//
// perform() runs on the caller's thread; each race entry runs on a thread of its own, asked to stop
// when the call ends and joined later (by a later race or the destructor), so the call never waits
// for a probe that is slow to stop; each failback runs on a thread of its own. Delays and time budgets go by the injected
// clock; a probe's own time-out is the probe's business. One lock guards the hot routes, failbacks
// and handlers; it is never held while calling the cache, the probe, the caller's functions or
// the path-change handlers.
class OriginRouteManager {
 public:
  // Whether a computer answers at a probe URL within a time-out in seconds; must end promptly once
  // a stop is requested.
  using Probe = std::function<bool(const std::string& probeURL, double timeoutSeconds, std::stop_token stop)>;
  // Whether an operation's error means the route is broken (try another) rather than the request.
  using IsRouteFailure = std::function<bool(const std::exception_ptr& error)>;
  using PathChangeHandler = std::function<void(const NetworkPathSnapshot&)>;

  // One planned attempt of a race: begins `delay` seconds after the race starts and probes at most
  // `timeout` seconds (further capped by the budget left).
  struct ScheduleEntry {
    OriginRouteCandidate candidate;
    double delay = 0;
    double timeout = 0;
    friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
  };

  template <class T>
  struct Result {
    T value;
    OriginRouteCandidate route;
  };

  // Registers with `pathSource`, which must outlive the manager, as must `clock`.
  OriginRouteManager(std::shared_ptr<OriginRouteCache> cache, NetworkPathSource& pathSource, Probe probe,
                     OriginRacePolicy policy = OriginRacePolicy::standard, const Clock& clock = SystemClock::shared());
  // Deregisters, stops every failback and joins its thread.
  ~OriginRouteManager();
  OriginRouteManager(const OriginRouteManager&) = delete;
  OriginRouteManager& operator=(const OriginRouteManager&) = delete;

  // The process-wide manager, built on first use: the route cache of the default app group (written
  // only when setSharedManagerWritesRouteFile(true) was called before), the system path source, the
  // racing TCP probe and the standard policy.
  static OriginRouteManager& shared();
  // A process setting, default false: only one process of the app group should write the route
  // file; the others read it.
  static void setSharedManagerWritesRouteFile(bool writes);

  // Runs `operation` over a route to the origin and returns its value with the candidate that
  // carried it. `origin` nothing and "" are the same origin. Equal candidates count once, in the
  // caller's order. `budget` (seconds) bounds the probes and the start of each operation, not the
  // operation's own run. Throws:
  //   OriginRouteError::noRoute when no candidate is given (nothing is probed);
  //   OriginRouteError::offline when the known path is not satisfied (nothing is probed or run);
  //   an operation error that isRouteFailure refuses, at once;
  //   otherwise, when no route carried the operation: the last route failure of the operation,
  //   else DirectEndpointFallbackError::unreachable with the URL of the first candidate found not
  //   reachable, else OriginRouteError::unreachable; the cache then forgets this origin's route on
  //   this network.
  // With no path even after policy.firstPathWait the race still runs, without a hot route or a
  // remembered one, and remembers or forgets nothing unless a path has appeared by the success.
  template <class Operation>
  auto perform(const std::optional<std::string>& origin, const std::vector<OriginRouteCandidate>& candidates,
               double budget, const IsRouteFailure& isRouteFailure, Operation&& operation)
      -> Result<std::invoke_result_t<Operation&, const OriginRouteCandidate&>> {
    using Value = std::invoke_result_t<Operation&, const OriginRouteCandidate&>;
    std::optional<Value> value;
    OriginRouteCandidate route = performOnRoute(origin, candidates, budget, isRouteFailure,
                                                [&](const OriginRouteCandidate& candidate) { value.emplace(operation(candidate)); });
    return Result<Value>{std::move(*value), std::move(route)};
  }

  // The race plan for `candidates` (already without duplicates or tried ones, in the caller's
  // order): the remembered candidate (the first whose kind and url match `remembered`) first at
  // delay 0; every other LAN candidate at head start + lanStagger x its place among them, public
  // ones at head start + publicDelay, relay ones at head start + relayDelay; the head start is
  // rememberedHeadStart when a remembered candidate was found. Stably sorted by delay.
  std::vector<ScheduleEntry> raceSchedule(const std::vector<OriginRouteCandidate>& candidates,
                                          const std::optional<OriginRouteRecord>& remembered) const;

  // The hot candidate stored for the origin, however old or whichever network it worked on.
  std::optional<OriginRouteCandidate> hotRoute(const std::optional<std::string>& origin = std::nullopt) const;
  // Drops the origin's hot route and stops its failback.
  void invalidateHotRoute(const std::optional<std::string>& origin);

  // Called on the path source's publishing thread after every path change, with no lock held.
  Uuid addPathChangeHandler(PathChangeHandler handler);
  void removePathChangeHandler(const Uuid& id);

  const std::shared_ptr<OriginRouteCache>& cache() const { return cache_; }
  NetworkPathSource& pathSource() const { return pathSource_; }
  const OriginRacePolicy& policy() const { return policy_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Hot {
    std::string identity;
    std::uint64_t generation = 0;
    OriginRouteCandidate candidate;
    TimePoint at;
  };
  struct FailbackWorker {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  struct Failback {
    std::string identity;
    std::uint64_t generation = 0;
    std::shared_ptr<FailbackWorker> worker;
  };
  // The probe threads of ended races, already asked to stop; `running` counts those not yet at
  // their end. Finished ones are joined when the next race ends, the rest by the destructor.
  struct EndedRace {
    std::vector<std::jthread> threads;
    std::shared_ptr<std::atomic<std::size_t>> running;
  };
  // Lets the path observer outlive the manager without touching a destroyed one.
  struct ObserverLink {
    std::mutex lock;
    OriginRouteManager* manager = nullptr;
  };

  OriginRouteCandidate performOnRoute(const std::optional<std::string>& origin,
                                      const std::vector<OriginRouteCandidate>& candidates, double budget,
                                      const IsRouteFailure& isRouteFailure,
                                      const std::function<void(const OriginRouteCandidate&)>& operation);
  bool runEntry(const ScheduleEntry& entry, TimePoint raceStart, TimePoint deadline, std::stop_token stop) const;
  // Asks the race's threads to stop and keeps them for joining; joins the ended races that finished.
  void retireRace(EndedRace race);
  // Waits on the clock until `until` or until a stop is requested.
  void sleepUntil(TimePoint until, std::stop_token stop) const;
  void recordSuccess(const OriginRouteCandidate& winner, const NetworkPathSnapshot& path,
                     const std::optional<std::string>& origin, const std::vector<OriginRouteCandidate>& candidates);
  void scheduleFailback(const OriginRouteCandidate& winner, const std::optional<std::string>& origin,
                        const std::vector<OriginRouteCandidate>& candidates, const NetworkPathSnapshot& path);
  void runFailback(FailbackWorker* worker, std::vector<OriginRouteCandidate> better,
                   std::optional<std::string> origin, NetworkPathSnapshot path, std::stop_token stop);
  void cancelFailbackLocked(const std::string& originKey);
  void pathChanged(const NetworkPathSnapshot& snapshot);

  const std::shared_ptr<OriginRouteCache> cache_;
  NetworkPathSource& pathSource_;
  const OriginRacePolicy policy_;
  const Probe probe_;
  const Clock& clock_;

  mutable std::mutex lock_;
  std::unordered_map<std::string, Hot> hot_;
  std::unordered_map<std::string, Failback> failback_;
  std::unordered_map<Uuid, PathChangeHandler> pathHandlers_;
  // Every failback thread not yet joined; finished ones are joined when the next one starts.
  std::list<std::shared_ptr<FailbackWorker>> failbackWorkers_;
  std::list<EndedRace> endedRaces_;  // guarded by lock_

  std::shared_ptr<ObserverLink> observerLink_;
  std::optional<Uuid> observer_;
};

}  // namespace kestrova
