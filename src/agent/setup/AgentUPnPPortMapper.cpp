/*
 * Decides when the router is contacted and records what came of it. A request passes through the
 * due check onto the serial queue, where runPasses() calls maintain() until no forced request is
 * left. Each pass finds the LAN addresses, picks a service, reconciles the mapping and stores a
 * new status, which then sets the wait before the next unforced pass. The status, failure count
 * and pending trigger are shared between callers and the queue under one lock, while router calls
 * and logging happen outside it.
 */
#include "agent/setup/AgentUPnPPortMapper.h"

#include <algorithm>
#include <limits>

#include "agent/pairing/AgentEndpointCalculator.h"
#include "agent/setup/AgentUPnPError.h"
#include "agent/setup/AgentUPnPSystemNetwork.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

namespace {

constexpr double kHealthyIntervalSeconds = 300;
constexpr double kShortestHealthyIntervalSeconds = 60;
// Matches the five waits in backoffSeconds(): from the fifth failure on, the wait no longer
// changes, so there is nothing new to log.
constexpr std::int64_t kLoggedFailureSteps = 5;

// The wait after `failures` failed passes in a row (at least one).
std::int64_t backoffSeconds(std::int64_t failures) {
  switch (failures) {
    case 1: return 60;
    case 2: return 120;
    case 3: return 300;
    case 4: return 600;
    default: return 3600;
  }
}

// Before the first pass there is no result, and that counts as no success.
bool isSuccess(const std::optional<AgentUPnPResult>& result) {
  return result && *result != AgentUPnPResult::error;
}

const char* wordOf(AgentUPnPResult result) {
  switch (result) {
    case AgentUPnPResult::ok: return "ok";
    case AgentUPnPResult::added: return "added";
    case AgentUPnPResult::replaced: return "replaced";
    case AgentUPnPResult::error: return "error";
  }
  // Reached only by a value outside the enumeration; it also gives every path a return value.
  return "error";
}

}  // namespace

const std::vector<std::string>& AgentUPnPPortMapper::searchTargets() {
  static const std::vector<std::string> targets{
      "urn:schemas-upnp-org:service:WANIPConnection:2",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
  };
  return targets;
}

std::shared_ptr<AgentUPnPPortMapper> AgentUPnPPortMapper::make(bool upnpPortMappingEnabled,
                                                               std::optional<std::uint16_t> upnpExternalPort,
                                                               std::optional<std::uint16_t> httpsPort,
                                                               std::shared_ptr<AgentUPnPNetwork> network, Log log,
                                                               const Clock& clock) {
  // Callers get a null pointer in this case and have to check for it.
  if (!upnpPortMappingEnabled || !httpsPort) return nullptr;
  Configuration configuration;
  configuration.externalPort = upnpExternalPort.value_or(*httpsPort);
  configuration.internalPort = *httpsPort;
  configuration.lanIPv4Addresses = AgentEndpointCalculator::defaultLANIPv4Addresses;
  configuration.internalClient = defaultInternalClient;
  return std::make_shared<AgentUPnPPortMapper>(std::move(configuration), std::move(network), clock, std::move(log));
}

std::optional<std::string> AgentUPnPPortMapper::defaultInternalClient(const std::string& controlURL,
                                                                      const std::vector<std::string>& lan) {
  if (const auto parts = URLComponents::parse(controlURL); parts && parts->host && !parts->host->empty()) {
    // A machine with several interfaces has several LAN addresses, and the router can only forward
    // to one it can reach. The address is accepted only if it is in the list, so that of an
    // interface left out of the list, for example, is passed over.
    const auto source = AgentUPnPSystemNetwork::sourceIPv4(parts->decodedHost());
    if (source && std::find(lan.begin(), lan.end(), *source) != lan.end()) return source;
  }
  if (lan.empty()) return std::nullopt;
  return lan.front();
}

// The clock is held by reference and must outlive the mapper. A queue passed in is taken over and
// is dropped with the mapper, just like one made here.
AgentUPnPPortMapper::AgentUPnPPortMapper(Configuration configuration, std::shared_ptr<AgentUPnPNetwork> network,
                                         const Clock& clock, Log log, std::unique_ptr<SerialQueue> queue)
    : configuration_(std::move(configuration)),
      network_(std::move(network)),
      clock_(clock),
      log_(std::move(log)),
      queue_(queue ? std::move(queue)
                   : SerialQueue::withThread(std::string(queueLabel), SerialQueue::WhenDropped::discardPendingWork)) {
  current_.enabled = true;
  current_.externalPort = configuration_.externalPort;
  current_.internalPort = configuration_.internalPort;
}

// Queued passes hold a bare pointer to this object, so the queue has to go while the lock, the
// status and the network are still alive.
AgentUPnPPortMapper::~AgentUPnPPortMapper() { queue_.reset(); }

void AgentUPnPPortMapper::requestMaintenance(const std::string& trigger, bool force, std::optional<Date> now) {
  {
    std::lock_guard guard(lock_);
    if (inFlight_) {
      // A single slot, not a list: several forced requests during one pass lead to one further
      // pass under the newest trigger. Unforced requests are simply dropped, as a pass is already
      // on its way.
      if (force) rerunTrigger_ = trigger;
      return;
    }
    // Claimed before the due check, so two callers can't both find a pass due and queue one each.
    // Every path from here must clear the flag or hand it to runPasses().
    inFlight_ = true;
  }
  std::string passTrigger = trigger;
  if (!force) {
    // Outside the lock: isDue() may ask the system for the LAN addresses. inFlight_ keeps any
    // other pass from starting meanwhile.
    const bool due = isDue(now);
    std::lock_guard guard(lock_);
    if (!due) {
      // A forced request that came in while we looked still gets its pass.
      if (!rerunTrigger_) {
        inFlight_ = false;
        return;
      }
      // Taking the trigger out empties the slot; left in place, it would cause a second pass after
      // this one.
      passTrigger = *std::exchange(rerunTrigger_, std::nullopt);
    } else if (consecutiveFailures_ > 0) {
      // The log then shows that the pass came from the backoff and not from the caller's own
      // occasion. Forced requests keep their trigger.
      passTrigger = "retry";
    }
  }
  queue_->async([this, passTrigger, now] { runPasses(passTrigger, now); });
}

void AgentUPnPPortMapper::runPasses(std::string trigger, std::optional<Date> now) {
  for (;;) {
    maintain(trigger, now);
    // The guard lasts to the end of the iteration, so the lock is free again before maintain()
    // takes it. Looking for a rerun and clearing inFlight_ under one lock leaves no gap: a forced
    // request either is seen here or finds the flag cleared and starts its own pass.
    std::lock_guard guard(lock_);
    if (!rerunTrigger_) {
      inFlight_ = false;
      return;
    }
    trigger = *std::exchange(rerunTrigger_, std::nullopt);
  }
}

double AgentUPnPPortMapper::checkInterval() const {
  std::lock_guard guard(lock_);
  return checkIntervalLocked();
}

// The caller must hold the lock. isDue() uses this form because std::mutex can't be locked twice
// by one thread.
double AgentUPnPPortMapper::checkIntervalLocked() const {
  return checkIntervalFor(consecutiveFailures_, current_.leaseSeconds);
}

double AgentUPnPPortMapper::checkIntervalFor(std::int64_t consecutiveFailures, std::optional<std::int64_t> leaseSeconds) {
  if (consecutiveFailures > 0) return static_cast<double>(backoffSeconds(consecutiveFailures));
  if (!leaseSeconds || *leaseSeconds < 1) return kHealthyIntervalSeconds;
  // Examples: a lease of 3600 s gives 1800, capped to 300; 200 s gives 100; 80 s gives 40, raised
  // to 60.
  return std::min(std::max(static_cast<double>(*leaseSeconds) / 2, kShortestHealthyIntervalSeconds),
                  kHealthyIntervalSeconds);
}

bool AgentUPnPPortMapper::isDue(std::optional<Date> now) const {
  const Date moment = now.value_or(clock_.now());
  AgentUPnPStatus status;
  double interval = 0;
  {
    // Status and interval are read under the same lock, so they belong to the same pass. The LAN
    // query further down then works on the copy, with the lock released.
    std::lock_guard guard(lock_);
    status = current_;
    interval = checkIntervalLocked();
  }
  if (!status.lastCheckedAt) return true;
  if (moment < *status.lastCheckedAt) return true;  // the clock went back
  const double elapsed = std::chrono::duration<double>(moment - *status.lastCheckedAt).count();
  if (elapsed >= interval) return true;
  // Checked only after a success: a mapping to an address this machine no longer has is useless,
  // so it isn't left until the interval ends. After a failure the backoff alone decides.
  if (isSuccess(status.lastResult) && status.internalClient) {
    const auto lan = configuration_.lanIPv4Addresses ? configuration_.lanIPv4Addresses() : std::vector<std::string>();
    return std::find(lan.begin(), lan.end(), *status.internalClient) == lan.end();
  }
  return false;
}

AgentUPnPStatus AgentUPnPPortMapper::maintain(const std::string& trigger, std::optional<Date> now) {
  const Date moment = now.value_or(clock_.now());
  // Starting from the previous status means a failed pass keeps the last known lease, and also the
  // client and external address unless it got far enough to replace them.
  AgentUPnPStatus working = current();
  working.lastCheckedAt = moment;
  working.lastTrigger = trigger;
  working.lastError.reset();

  std::optional<std::string> failure;
  try {
    const auto lan = configuration_.lanIPv4Addresses ? configuration_.lanIPv4Addresses() : std::vector<std::string>();
    if (lan.empty()) throw AgentUPnPError::noLANAddress();
    const auto [service, externalIP] = discoverService();
    const auto client =
        configuration_.internalClient ? configuration_.internalClient(service.controlURL, lan) : std::nullopt;
    if (!client) throw AgentUPnPError::noLANAddress();
    working.internalClient = *client;
    working.controlURL = service.controlURL;
    working.externalIP = externalIP;

    // working.leaseSeconds still holds the lease of the earlier pass here; reconcile() needs it to
    // tell a permanent entry from a leased one that reports 0.
    const Outcome outcome = reconcile(service, *client, working.leaseSeconds);
    working.lastResult = outcome.result;
    working.leaseSeconds = outcome.leaseSeconds;
    // A mapping found in good order writes nothing, so routine checks don't fill the log.
    if ((outcome.renewed || outcome.result != AgentUPnPResult::ok) && log_) {
      log_("upnp (" + trigger + "): " + (outcome.renewed ? "renewed" : wordOf(outcome.result)) + " TCP " +
           std::to_string(configuration_.externalPort) + " -> " + *client + ":" +
           std::to_string(configuration_.internalPort) + " lease " + std::to_string(outcome.leaseSeconds) +
           "s external " + externalIP.value_or("unknown"));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    // Covers exceptions not derived from std::exception as well, since nothing may escape onto the
    // queue's thread.
    failure = "unknown error";
  }
  if (failure) {
    working.lastResult = AgentUPnPResult::error;
    working.lastError = *failure;
  }

  const auto failureLine = record(working, trigger, failure);
  if (failureLine && log_) log_(*failureLine);
  return working;
}

std::optional<std::string> AgentUPnPPortMapper::record(const AgentUPnPStatus& status, const std::string& trigger,
                                                       const std::optional<std::string>& failure) {
  std::lock_guard guard(lock_);
  current_ = status;
  if (!failure) {
    // Forgetting the logged failure together with the count means the same error is logged again
    // if it returns after a success.
    consecutiveFailures_ = 0;
    lastLoggedFailure_.reset();
    return std::nullopt;
  }
  // Stops at the largest value instead of overflowing, which is undefined for signed integers.
  if (consecutiveFailures_ < std::numeric_limits<std::int64_t>::max()) ++consecutiveFailures_;
  const std::int64_t step = std::min(consecutiveFailures_, kLoggedFailureSteps);
  // The same message is logged for failures 1 to 5, as the step changes each time. At the sixth,
  // min(6, 5) is 5 again and the line is left out; a different message is logged at any step.
  if (lastLoggedFailure_ && lastLoggedFailure_->message == *failure && lastLoggedFailure_->step == step) {
    return std::nullopt;
  }
  lastLoggedFailure_ = LoggedFailure{*failure, step};
  return "upnp (" + trigger + ") failed (" + std::to_string(consecutiveFailures_) + " in a row, next try in " +
         std::to_string(backoffSeconds(consecutiveFailures_)) + "s): " + *failure;
}

AgentUPnPStatus AgentUPnPPortMapper::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

std::vector<std::string> AgentUPnPPortMapper::publicEndpoints() const {
  const AgentUPnPStatus status = current();
  // The result has to be checked too, because a failed pass may still carry the external address
  // of an earlier one.
  if (!isSuccess(status.lastResult) || !status.externalIP) return {};
  // A router behind another NAT reports a private address, which can't be reached from the
  // internet.
  if (!AgentEndpointCalculator::isPublicIPv4(*status.externalIP)) return {};
  const auto url = AgentEndpointCalculator::httpsURL(*status.externalIP, configuration_.externalPort);
  if (!url) return {};
  return {*url};
}

}  // namespace kestrova
