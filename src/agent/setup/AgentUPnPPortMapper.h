#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/SerialQueue.h"
#include "agent/setup/AgentUPnPNetwork.h"
#include "agent/setup/AgentUPnPStatus.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The outcome of one SOAP call that reached the router. A fault is an answer like any other: the
// caller decides what a refusal means.
struct AgentUPnPSOAPResult {
  bool succeeded = false;  // HTTP status 200 to 299
  // The answer's leaves named "New..." or "errorCode"/"errorDescription", trimmed; later leaves win.
  std::map<std::string, std::string> values;

  friend bool operator==(const AgentUPnPSOAPResult&, const AgentUPnPSOAPResult&) = default;
};

// Keeps one TCP port mapping on the home router: its external port forwarded to the agent's HTTPS
// port on this machine's LAN address.
//
// Passes run one at a time on the mapper's own serial queue; callers only request them.
// requestMaintenance() returns at once: a forced request always leads to a pass (one more after
// the running one, the newest forced trigger winning), an unforced one only when a pass is due:
// after the check interval, when the clock went back, or when the mapped LAN address is gone.
// Failures back the unforced passes off along 60, 120, 300, 600 and 3600 s; a healthy mapping is
// looked at every max(lease / 2, 60) s, at most every 300 s.
//
// The status of the latest pass is kept under the lock; the network is never touched, nor a log
// line written, while the lock is held. Nothing is kept on disk.
class AgentUPnPPortMapper {
 public:
  static constexpr std::string_view queueLabel = "com.norrit.tovrel.agent.upnp";
  static constexpr std::string_view mappingDescription = "Kestrova HTTPS";
  static constexpr std::string_view multicastHost = "239.255.255.250";
  static constexpr std::uint16_t multicastPort = 1900;

  using Log = std::function<void(const std::string& line)>;

  struct Configuration {
    std::uint16_t externalPort = 0;
    std::uint16_t internalPort = 0;
    double discoveryTimeout = 3;  // seconds of SSDP listening
    double requestTimeout = 5;    // seconds per HTTP exchange
    // This machine's private LAN IPv4 addresses, asked afresh on every use.
    std::function<std::vector<std::string>()> lanIPv4Addresses;
    // The LAN address the mapping must point at, given the control URL and the LAN addresses.
    std::function<std::optional<std::string>(const std::string& controlURL, const std::vector<std::string>& lan)>
        internalClient;
  };

  // A WAN connection service of the router.
  struct Service {
    std::string serviceType;  // exactly as the description gives it
    std::string controlURL;   // absolute, on the host that served the description

    friend bool operator==(const Service&, const Service&) = default;
  };

  struct Outcome {
    AgentUPnPResult result = AgentUPnPResult::ok;  // never error
    std::int64_t leaseSeconds = 0;                 // 0: permanent
    bool renewed = false;                          // an existing mapping of ours was added again

    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // The search targets, in the order they are sent: WANIPConnection 2 and 1, WANPPPConnection 1,
  // InternetGatewayDevice 2 and 1.
  static const std::vector<std::string>& searchTargets();

  // The agent's mapper: none unless mapping is switched on and there is an HTTPS port. The
  // external port is `upnpExternalPort` when set, else the HTTPS port; the LAN addresses are the
  // machine's private ones and the internal client follows defaultInternalClient().
  static std::shared_ptr<AgentUPnPPortMapper> make(bool upnpPortMappingEnabled,
                                                   std::optional<std::uint16_t> upnpExternalPort,
                                                   std::optional<std::uint16_t> httpsPort,
                                                   std::shared_ptr<AgentUPnPNetwork> network, Log log,
                                                   const Clock& clock = SystemClock::shared());

  // The local address toward the control URL's host when it is one of `lan`; else the first of `lan`.
  static std::optional<std::string> defaultInternalClient(const std::string& controlURL,
                                                          const std::vector<std::string>& lan);

  // `queue`: where passes run; none makes the mapper's own thread.
  AgentUPnPPortMapper(Configuration configuration, std::shared_ptr<AgentUPnPNetwork> network, const Clock& clock,
                      Log log, std::unique_ptr<SerialQueue> queue = nullptr);
  ~AgentUPnPPortMapper();
  AgentUPnPPortMapper(const AgentUPnPPortMapper&) = delete;
  AgentUPnPPortMapper& operator=(const AgentUPnPPortMapper&) = delete;

  // Any thread; never blocks on the network and never fails. `now` stands in for the clock.
  void requestMaintenance(const std::string& trigger, bool force, std::optional<Date> now = std::nullopt);

  // Seconds between unforced passes, from the failure count and the recorded lease.
  double checkInterval() const;
  // The same from given values: after failures 60, 120, 300, 600, then 3600 s; healthy, half the
  // lease within 60 to 300 s, and 300 s for a permanent or unknown lease.
  static double checkIntervalFor(std::int64_t consecutiveFailures, std::optional<std::int64_t> leaseSeconds);
  // Whether an unforced request should start a pass now.
  bool isDue(std::optional<Date> now = std::nullopt) const;
  // One pass on the caller's thread: talks to the router, stores and answers the new status and
  // writes the change or failure line. Never throws.
  AgentUPnPStatus maintain(const std::string& trigger, std::optional<Date> now = std::nullopt);

  // The status of the latest pass (the initial one before any).
  AgentUPnPStatus current() const;
  // The https URL of the router's public address and the external port while the latest pass
  // succeeded and that address is public; otherwise none.
  std::vector<std::string> publicEndpoints() const;

  // The router conversation, one step at a time; each runs on the caller's thread.
  //
  // The WAN connection services of one description, IP services before PPP ones, each in
  // document order; only control URLs with http(s) on the location's own host count.
  static std::vector<Service> wanServices(ByteView descriptionXML, const std::string& location);
  // The service to use and the router's external IPv4 address. Throws AgentUPnPError noGateway,
  // noWANService or descriptionUnavailable.
  std::pair<Service, std::optional<std::string>> discoverService();
  // Adds the mapping, permanent first, else with a lease of 3600 s; the lease obtained. Throws
  // URLError, or AgentUPnPError::soapFault when both were refused.
  std::int64_t addMapping(const Service& service, const std::string& lanIP);
  // Keeps, refreshes, adds or replaces the router's entry for the external port. Throws as addMapping().
  Outcome reconcile(const Service& service, const std::string& lanIP, std::optional<std::int64_t> previousLease);

  // The URL of one SSDP answer's first LOCATION header: http or https with a host; none otherwise.
  static std::optional<std::string> ssdpLocation(std::string_view answer);
  // The SOAP 1.1 request body for `action`, values and service type escaped.
  static Bytes soapEnvelope(const std::string& serviceType, const std::string& action,
                            const std::vector<std::pair<std::string, std::string>>& arguments);
  // One SOAP call. Throws URLError only.
  AgentUPnPSOAPResult soap(const Service& service, const std::string& action,
                           const std::vector<std::pair<std::string, std::string>>& arguments);

 private:
  struct LoggedFailure {
    std::string message;
    std::int64_t step = 0;
  };

  void runPasses(std::string trigger, std::optional<Date> now);
  double checkIntervalLocked() const;
  // Stores the pass; the failure line to write once the lock is released, if any.
  std::optional<std::string> record(const AgentUPnPStatus& status, const std::string& trigger,
                                    const std::optional<std::string>& failure);
  std::vector<std::pair<std::string, std::string>> mappingKey() const;
  std::vector<std::pair<std::string, std::string>> addArguments(const std::string& lanIP, std::string_view lease) const;

  const Configuration configuration_;
  const std::shared_ptr<AgentUPnPNetwork> network_;
  const Clock& clock_;
  const Log log_;

  mutable std::mutex lock_;
  AgentUPnPStatus current_;
  bool inFlight_ = false;
  std::optional<std::string> rerunTrigger_;
  std::int64_t consecutiveFailures_ = 0;
  std::optional<LoggedFailure> lastLoggedFailure_;

  // Last, so that it goes first: dropping it waits for the pass that runs.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kestrova
