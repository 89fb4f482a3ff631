/*
 * Finds a working route to a computer and runs the caller's operation over it, from the cheapest
 * knowledge to the dearest: a hot route in memory, then a race of staggered probes on separate
 * threads, in which the remembered route gets a head start. Probe answers flow through a shared
 * queue back to the calling thread, which runs the operation there, one candidate at a time. A
 * success refreshes the hot route and the cache, and one over a public or relay route may also
 * start a background search for something better. Hot routes and failbacks carry the network's
 * identity and generation, so knowledge from one network state is not applied to another. Threads
 * are stopped by request and joined later, outside the lock that they may need themselves.
 */
#include "phone/connectivity/OriginRouteManager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/connectivity/DirectTCPReachabilityProbe.h"
#include "phone/connectivity/OriginRouteError.h"
#include "phone/connectivity/Seconds.h"
#include "phone/connectivity/SystemNetworkPathSource.h"
#include "phone/connectivity/OriginScope.h"
#include "platform/time/Semaphore.h"

namespace kestrova {
namespace {

// Read once, when shared() builds its manager; a later store does not change that manager's cache.
std::atomic<bool> sharedWritesRouteFile{false};

// A budget longer than this is as good as endless, and keeps deadline arithmetic in range.
constexpr double kLongestBudgetSeconds = 1e9;

std::string keyOf(const std::optional<std::string>& origin) { return origin.value_or(""); }

// Equality covers kind, URL and probe URL, so two candidates with one base URL but different probe
// URLs count as different.
bool contains(const std::vector<OriginRouteCandidate>& candidates, const OriginRouteCandidate& candidate) {
  return std::find(candidates.begin(), candidates.end(), candidate) != candidates.end();
}

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null;
// callers pass one taken inside a catch block.
bool isOriginRouteError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OriginRouteError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The race entries' answers in the order they arrive; the reader blocks until one is there or
// every entry has answered.
class RaceResults {
 public:
  // The count must equal the number of report() calls to come: with fewer reports, next() would
  // wait forever once the queue is empty.
  explicit RaceResults(std::size_t expected) : expected_(expected) {}

  void report(std::size_t entry, bool reachable) {
    std::lock_guard guard(lock_);
    arrived_.emplace_back(entry, reachable);
    ++reported_;
    changed_.notify_all();
  }

  // Nothing once every entry has answered and every answer was taken.
  std::optional<std::pair<std::size_t, bool>> next() {
    std::unique_lock guard(lock_);
    // The queue is checked first, so answers still waiting are delivered even after the last
    // report. With three entries, next() gives three results and the fourth call returns nothing.
    changed_.wait(guard, [&] { return !arrived_.empty() || reported_ == expected_; });
    if (arrived_.empty()) return std::nullopt;
    auto result = arrived_.front();
    arrived_.pop_front();
    return result;
  }

 private:
  const std::size_t expected_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, bool>> arrived_;
  // Counts answers received, including those already taken, whereas arrived_ holds just the ones
  // still waiting.
  std::size_t reported_ = 0;
};

}  // namespace

OriginRouteManager::OriginRouteManager(std::shared_ptr<OriginRouteCache> cache, NetworkPathSource& pathSource, Probe probe,
                                       OriginRacePolicy policy, const Clock& clock)
    : cache_(std::move(cache)),
      pathSource_(pathSource),
      policy_(std::move(policy)),
      probe_(std::move(probe)),
      clock_(clock),
      observerLink_(std::make_shared<ObserverLink>()) {
  // Set before registration, so a snapshot published at once already finds the manager.
  observerLink_->manager = this;
  observer_ = pathSource_.addObserver([link = observerLink_](const NetworkPathSnapshot& snapshot) {
    // Held for the whole of pathChanged, which makes the destructor wait for a running call; a
    // call that comes later finds a null pointer and does nothing.
    std::lock_guard guard(link->lock);
    if (link->manager != nullptr) link->manager->pathChanged(snapshot);
  });
}

// The order matters: the observer goes first so that no path change reaches a manager being torn
// down, then threads are stopped, and they are joined while the members they use still exist.
OriginRouteManager::~OriginRouteManager() {
  if (observer_) pathSource_.removeObserver(*observer_);
  {
    // Waits for a publication that is calling this manager right now.
    std::lock_guard guard(observerLink_->lock);
    observerLink_->manager = nullptr;
  }
  std::list<std::shared_ptr<FailbackWorker>> workers;
  std::list<EndedRace> races;
  {
    // The lists are moved out under the lock and joined after it is released, because a failback
    // thread may need lock_ before it can end.
    std::lock_guard guard(lock_);
    for (auto& worker : failbackWorkers_) worker->thread.request_stop();
    workers.swap(failbackWorkers_);
    failback_.clear();
    races.swap(endedRaces_);
  }
  for (auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  races.clear();  // joins the probe threads still running, which were asked to stop long ago
}

// Called once for each race, however it ended. The race just added can be collected in the same
// sweep if its threads are already done; otherwise a later race or the destructor joins it.
void OriginRouteManager::retireRace(EndedRace race) {
  for (auto& thread : race.threads) thread.request_stop();
  std::list<EndedRace> finished;
  {
    std::lock_guard guard(lock_);
    endedRaces_.push_back(std::move(race));
    for (auto it = endedRaces_.begin(); it != endedRaces_.end();) {
      // Taken before the splice, which moves the node into the other list; stepping on from it
      // afterwards would walk that list instead.
      const auto next = std::next(it);
      if (it->running->load() == 0) finished.splice(finished.end(), endedRaces_, it);
      it = next;
    }
  }
  // Joined without the lock: a thread that has counted itself out is at its very end.
}

OriginRouteManager& OriginRouteManager::shared() {
  // Allocated once and not deleted, so no destructor runs at process exit while threads or the
  // observer still use it. The flag is negated because the cache takes a read-only argument.
  static OriginRouteManager* const manager = new OriginRouteManager(
      OriginRouteCache::appGroup(OriginScope::defaultAppGroupIdentifier, !sharedWritesRouteFile.load()),
      SystemNetworkPathSource::shared(), &DirectTCPReachabilityProbe::racingProbe);
  return *manager;
}

void OriginRouteManager::setSharedManagerWritesRouteFile(bool writes) { sharedWritesRouteFile.store(writes); }

std::vector<OriginRouteManager::ScheduleEntry> OriginRouteManager::raceSchedule(
    const std::vector<OriginRouteCandidate>& candidates, const std::optional<OriginRouteRecord>& remembered) const {
  std::optional<OriginRouteCandidate> rememberedCandidate;
  if (remembered) {
    // The record is matched by kind and URL alone, so the probe URL comes from the candidate
    // offered now, not from an earlier call.
    const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const OriginRouteCandidate& candidate) {
      return candidate.kind == remembered->kind && candidate.url == remembered->url;
    });
    if (match != candidates.end()) rememberedCandidate = *match;
  }
  const auto timeoutOf = [&](V3RouteKind kind) {
    switch (kind) {
      case V3RouteKind::lan: return policy_.lanProbeTimeout;
      case V3RouteKind::publicInternet: return policy_.publicProbeTimeout;
      case V3RouteKind::relay: return policy_.relayProbeTimeout;
    }
    return policy_.lanProbeTimeout;
  };

  std::vector<ScheduleEntry> schedule;
  const double headStart = rememberedCandidate ? policy_.rememberedHeadStart : 0;
  if (rememberedCandidate) schedule.push_back({*rememberedCandidate, 0, timeoutOf(rememberedCandidate->kind)});
  std::size_t lanCount = 0;
  // The remembered candidate is skipped before counting, so it takes no LAN slot. For example,
  // with a head start of 0.3 s and a stagger of 0.1 s, the other LAN candidates begin at 0.3, 0.4
  // and 0.5 s.
  for (const auto& candidate : candidates) {
    if (rememberedCandidate && candidate == *rememberedCandidate) continue;
    double delay = headStart;
    switch (candidate.kind) {
      case V3RouteKind::lan: delay += policy_.lanStagger * static_cast<double>(lanCount++); break;
      case V3RouteKind::publicInternet: delay += policy_.publicDelay; break;
      case V3RouteKind::relay: delay += policy_.relayDelay; break;
    }
    schedule.push_back({candidate, delay, timeoutOf(candidate.kind)});
  }
  // Stability keeps the caller's order among equal delays, such as two public candidates, and
  // keeps the remembered one in front even if the head start is 0.
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const ScheduleEntry& left, const ScheduleEntry& right) { return left.delay < right.delay; });
  return schedule;
}

// Runs the operation at most once per distinct candidate and finishes one run before starting the
// next. Since a route failure can come after the operation has begun its work, the operation must
// bear being run again over another route.
OriginRouteCandidate OriginRouteManager::performOnRoute(const std::optional<std::string>& origin,
                                                        const std::vector<OriginRouteCandidate>& offered, double budget,
                                                        const IsRouteFailure& isRouteFailure,
                                                        const std::function<void(const OriginRouteCandidate&)>& operation) {
  std::vector<OriginRouteCandidate> candidates;
  for (const auto& candidate : offered) {
    if (!contains(candidates, candidate)) candidates.push_back(candidate);
  }
  if (candidates.empty()) throw OriginRouteError::noRoute();

  const std::string originKey = keyOf(origin);
  // Taken before the wait for a first path, so that wait uses up budget: with a budget of 5 s and
  // a wait of 1 s, 4 s remain for the race.
  const TimePoint start = clock_.monotonicNow();
  const TimePoint deadline = start + connectivity::microsecondsOf(std::min(budget, kLongestBudgetSeconds));

  std::optional<NetworkPathSnapshot> path = pathSource_.current();
  if (!path) path = pathSource_.firstPath(std::chrono::duration<double>(policy_.firstPathWait));
  // Only a known, unsatisfied path counts as offline; an unknown one lets the race go ahead.
  if (path && !path->isSatisfied) throw OriginRouteError::offline();

  std::exception_ptr lastError = std::make_exception_ptr(OriginRouteError::unreachable());
  // True while lastError says nothing about a particular candidate. The first failed probe then
  // replaces it, and later failed probes do not; a route failure of the operation replaces it in
  // either case.
  bool lastErrorIsOriginRouteError = true;
  std::vector<OriginRouteCandidate> tried;

  if (path) {
    std::optional<OriginRouteCandidate> hotCandidate;
    {
      std::lock_guard guard(lock_);
      if (const auto found = hot_.find(originKey); found != hot_.end()) {
        const Hot& hot = found->second;
        // Both network fields must match and the age must be below the limit; an entry exactly
        // hotLifetime old is dropped here.
        if (hot.identity == path->identity && hot.generation == path->generation &&
            connectivity::secondsBetween(hot.at, start) < policy_.hotLifetime) {
          hotCandidate = hot.candidate;
        } else {
          hot_.erase(found);
        }
      }
    }
    if (hotCandidate && contains(candidates, *hotCandidate)) {
      // Noted before the run, so that the race does not offer the same candidate again after a
      // failure.
      tried.push_back(*hotCandidate);
      try {
        operation(*hotCandidate);
        recordSuccess(*hotCandidate, *path, origin, candidates);
        return *hotCandidate;
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Done before the error is judged, so the hot route goes even when the error is passed
        // straight to the caller.
        invalidateHotRoute(origin);
        if (!isRouteFailure(error)) throw;
        lastError = error;
        lastErrorIsOriginRouteError = isOriginRouteError(error);
      }
    }
  }

  std::optional<std::string> cacheKey;
  std::optional<OriginRouteRecord> remembered;
  if (path) {
    cacheKey = OriginRouteCache::key(path->identity, origin);
    remembered = cache_->route(*cacheKey, clock_.now());
  }
  std::vector<OriginRouteCandidate> untried;
  for (const auto& candidate : candidates) {
    if (!contains(tried, candidate)) untried.push_back(candidate);
  }
  const auto schedule = raceSchedule(untried, remembered);
  // Candidates were not empty, so an empty schedule means the hot candidate was the only one and
  // has just failed; its error is the answer.
  if (schedule.empty()) std::rethrow_exception(lastError);

  // Shared with the threads, since a slow probe may report after this call has returned.
  const auto results = std::make_shared<RaceResults>(schedule.size());
  EndedRace race{{}, std::make_shared<std::atomic<std::size_t>>(0)};
  // However the race ends, its threads are asked to stop and left to end on their own.
  struct Retire {
    OriginRouteManager& manager;
    EndedRace& race;
    // Runs on each way out, including an exception from the operation or from starting a thread.
    ~Retire() { manager.retireRace(std::move(race)); }
  } retire{*this, race};
  // One common start for all delays, so the time spent creating threads does not push later
  // entries back.
  const TimePoint raceStart = clock_.monotonicNow();
  for (std::size_t index = 0; index < schedule.size(); ++index) {
    // Counted before the thread exists; otherwise a sweep could see zero and join a thread that is
    // still probing. A failed start takes the count back.
    race.running->fetch_add(1);
    try {
      race.threads.emplace_back([this, results, running = race.running, entry = schedule[index], index, raceStart,
                                 deadline](std::stop_token stop) {
        // The answer goes out first and the count drops last, so a zero count means the threads
        // have only to exit. The probe must signal failure by returning false: an exception
        // leaving a thread function ends the process.
        results->report(index, runEntry(entry, raceStart, deadline, stop));
        running->fetch_sub(1);
      });
    } catch (...) {
      race.running->fetch_sub(1);
      throw;
    }
  }

  // Other probes go on while the operation runs, and their answers queue up, so after a route
  // failure the next reachable candidate may already be waiting.
  while (const auto result = results->next()) {
    const OriginRouteCandidate& candidate = schedule[result->first].candidate;
    if (!result->second) {
      if (lastErrorIsOriginRouteError) {
        lastError = std::make_exception_ptr(DirectEndpointFallbackError::unreachable(candidate.url));
        lastErrorIsOriginRouteError = false;
      }
      continue;
    }
    // An answer that arrives at or after the deadline is not used; the loop ends and the last
    // error is thrown.
    if (clock_.monotonicNow() >= deadline) break;
    try {
      operation(candidate);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (!isRouteFailure(error)) throw;
      lastError = error;
      lastErrorIsOriginRouteError = isOriginRouteError(error);
      continue;
    }
    // The path may have settled or changed while the race ran: the success belongs to the network
    // it is on now.
    const std::optional<NetworkPathSnapshot> after = pathSource_.current();
    if (after) {
      recordSuccess(candidate, *after, origin, candidates);
    } else if (path) {
      recordSuccess(candidate, *path, origin, candidates);
    }
    return candidate;
  }
  // Without this, a remembered route that led nowhere would get the head start again on the next
  // call.
  if (cacheKey) cache_->forget(*cacheKey);
  std::rethrow_exception(lastError);
}

bool OriginRouteManager::runEntry(const ScheduleEntry& entry, TimePoint raceStart, TimePoint deadline,
                                  std::stop_token stop) const {
  if (entry.delay > 0) sleepUntil(raceStart + connectivity::microsecondsOf(entry.delay), stop);
  // The sleep also ends early on a stop, without saying which happened, so the request is checked
  // here.
  if (stop.stop_requested()) return false;
  const TimePoint now = clock_.monotonicNow();
  // Relay candidates cost no connection: the operation itself finds out whether the relay works.
  if (entry.candidate.kind == V3RouteKind::relay) return now < deadline;
  const double left = connectivity::secondsBetween(now, deadline);
  if (left <= 0) return false;
  // The smaller limit wins: with 2 s of budget left and a time-out of 5 s, the probe gets 2 s.
  return probe_(entry.candidate.probeURL, std::min(left, entry.timeout), stop);
}

void OriginRouteManager::sleepUntil(TimePoint until, std::stop_token stop) const {
  // Declared before the callback so that it is destroyed after it: the callback's destructor waits
  // for a running signal. If the stop was requested earlier, the callback signals at once during
  // construction.
  Semaphore stopped;
  const std::stop_callback onStop(stop, [&stopped] { stopped.signal(); });
  clock_.waitUntil(stopped, until);
}

// The lock is taken in two separate steps because the cache is called between them without it.
// Each success renews the hot route's time, so a route in steady use stays hot.
void OriginRouteManager::recordSuccess(const OriginRouteCandidate& winner, const NetworkPathSnapshot& path,
                                       const std::optional<std::string>& origin,
                                       const std::vector<OriginRouteCandidate>& candidates) {
  {
    std::lock_guard guard(lock_);
    hot_[keyOf(origin)] = Hot{path.identity, path.generation, winner, clock_.monotonicNow()};
  }
  cache_->remember(winner.kind, winner.url, OriginRouteCache::key(path.identity, origin), clock_.now());
  // LAN ranks best, so there is nothing left to search for and a running failback is stopped.
  if (winner.kind == V3RouteKind::lan) {
    std::lock_guard guard(lock_);
    cancelFailbackLocked(keyOf(origin));
  } else {
    scheduleFailback(winner, origin, candidates, path);
  }
}

void OriginRouteManager::scheduleFailback(const OriginRouteCandidate& winner, const std::optional<std::string>& origin,
                                          const std::vector<OriginRouteCandidate>& candidates,
                                          const NetworkPathSnapshot& path) {
  std::vector<OriginRouteCandidate> better;
  for (const auto& candidate : candidates) {
    // Relies on the order of the kinds' values, lower being better. A relay winner leaves LAN and
    // public candidates, a public winner just LAN ones; they stay in the caller's order.
    if (candidate.kind < winner.kind) better.push_back(candidate);
  }
  if (better.empty() || policy_.failbackDelays.empty()) return;

  std::list<std::shared_ptr<FailbackWorker>> finished;
  {
    std::lock_guard guard(lock_);
    failbackWorkers_.remove_if([&](const std::shared_ptr<FailbackWorker>& worker) {
      if (!worker->finished.load()) return false;
      finished.push_back(worker);
      return true;
    });
    const std::string originKey = keyOf(origin);
    if (const auto found = failback_.find(originKey); found != failback_.end()) {
      // One failback per network state: a second success on the same network leaves it alone.
      if (found->second.identity == path.identity && found->second.generation == path.generation) return;
      // The replaced worker is only asked to stop; it stays in failbackWorkers_ until a later
      // sweep or the destructor joins it.
      found->second.worker->thread.request_stop();
    }
    // The thread starts while lock_ is held, so its own lookup in failback_ waits until the entry
    // below is stored.
    auto worker = std::make_shared<FailbackWorker>();
    // The thread gets the bare worker: failbackWorkers_ keeps it alive until the thread is joined.
    worker->thread = std::jthread([this, raw = worker.get(), better = std::move(better), origin, path](std::stop_token stop) mutable {
      runFailback(raw, std::move(better), std::move(origin), std::move(path), stop);
    });
    failbackWorkers_.push_back(worker);
    failback_[originKey] = Failback{path.identity, path.generation, worker};
  }
  for (auto& worker : finished) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void OriginRouteManager::runFailback(FailbackWorker* worker, std::vector<OriginRouteCandidate> better,
                                     std::optional<std::string> origin, NetworkPathSnapshot path, std::stop_token stop) {
  const std::string originKey = keyOf(origin);
  // When the delays run out without an answer, the entry stays in failback_, so further successes
  // in the same network state start no new search until something removes it.
  for (const double delay : policy_.failbackDelays) {
    // Each delay counts from the end of the previous round, not from the success: delays of 30 and
    // 60 s probe after 30 s, then 60 s after that round finished.
    sleepUntil(clock_.monotonicNow() + connectivity::microsecondsOf(delay), stop);
    if (stop.stop_requested()) break;
    const auto reachable = std::find_if(better.begin(), better.end(), [&](const OriginRouteCandidate& candidate) {
      // Public candidates get the LAN time-out here too. After a stop the remaining candidates are
      // passed over without a probe.
      return !stop.stop_requested() && probe_(candidate.probeURL, policy_.lanProbeTimeout, stop);
    });
    // Checked again because a probe may have answered just as the failback was cancelled; such a
    // result is discarded.
    if (stop.stop_requested()) break;
    if (reachable == better.end()) continue;
    {
      std::lock_guard guard(lock_);
      // A hot route recorded since then on another network state is left alone.
      if (const auto hot = hot_.find(originKey);
          hot != hot_.end() && hot->second.identity == path.identity && hot->second.generation == path.generation) {
        hot_.erase(hot);
      }
      // A newer failback may have taken this origin's place, so the entry is erased only if it
      // still belongs to this worker.
      if (const auto entry = failback_.find(originKey); entry != failback_.end() && entry->second.worker.get() == worker) {
        failback_.erase(entry);
      }
    }
    cache_->remember(reachable->kind, reachable->url, OriginRouteCache::key(path.identity, origin), clock_.now());
    break;
  }
  // Must stay the last use of the worker: once it is set, another thread may join this one and
  // free the object.
  worker->finished.store(true);
}

// The caller must hold lock_, which is not recursive. The thread is not joined here, since it may
// be waiting for that same lock.
void OriginRouteManager::cancelFailbackLocked(const std::string& originKey) {
  if (const auto found = failback_.find(originKey); found != failback_.end()) {
    found->second.worker->thread.request_stop();
    failback_.erase(found);
  }
}

std::optional<OriginRouteCandidate> OriginRouteManager::hotRoute(const std::optional<std::string>& origin) const {
  std::lock_guard guard(lock_);
  const auto found = hot_.find(keyOf(origin));
  if (found == hot_.end()) return std::nullopt;
  return found->second.candidate;
}

void OriginRouteManager::invalidateHotRoute(const std::optional<std::string>& origin) {
  std::lock_guard guard(lock_);
  hot_.erase(keyOf(origin));
  cancelFailbackLocked(keyOf(origin));
}

Uuid OriginRouteManager::addPathChangeHandler(PathChangeHandler handler) {
  const Uuid id = Uuid::random();
  std::lock_guard guard(lock_);
  pathHandlers_.emplace(id, std::move(handler));
  return id;
}

// A path change already being delivered works on copied handlers, so a handler can still be called
// once after its removal.
void OriginRouteManager::removePathChangeHandler(const Uuid& id) {
  std::lock_guard guard(lock_);
  pathHandlers_.erase(id);
}

// Handlers are copied and called after the lock is released, so they may call back into the
// manager. Their order is unspecified. A race in progress is not stopped; its success is recorded
// for the path current at that moment.
void OriginRouteManager::pathChanged(const NetworkPathSnapshot& snapshot) {
  std::vector<PathChangeHandler> handlers;
  {
    std::lock_guard guard(lock_);
    hot_.clear();
    for (auto& [key, entry] : failback_) entry.worker->thread.request_stop();
    failback_.clear();
    for (const auto& [id, handler] : pathHandlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(snapshot);
}

}  // namespace kestrova
