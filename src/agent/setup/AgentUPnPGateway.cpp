// The router conversation of the port mapper: choosing the WAN connection service, and keeping,
// refreshing, adding or replacing the one mapping the agent owns.
#include <algorithm>
#include <charconv>
#include <cctype>

#include "agent/pairing/AgentEndpointCalculator.h"
#include "agent/setup/AgentUPnPError.h"
#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPXML.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

namespace {

// A mapping with this much lease left is left alone; below it, it is added again.
constexpr std::int64_t kRenewBelowSeconds = 1800;

// Taking each character as unsigned char matters: std::tolower is undefined for negative values,
// which bytes above 127 become where char is signed.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Hosts are compared in lower case because host names ignore case. A URL without a host gives none
// rather than an empty string, so the two stay distinct in the comparison.
std::optional<std::string> lowercasedHost(const URLComponents& parts) {
  if (!parts.host) return std::nullopt;
  return lowercased(*parts.host);
}

// None means the router left the element out; an element that is present but empty comes back as
// an empty string. reconcile() relies on the difference for NewEnabled.
std::optional<std::string> valueOf(const AgentUPnPSOAPResult& answer, const std::string& name) {
  const auto found = answer.values.find(name);
  if (found == answer.values.end()) return std::nullopt;
  return found->second;
}

// Decimal with an optional sign; 0 for anything else, a number out of range included.
std::int64_t leaseSeconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  // std::from_chars accepts a minus sign but not a plus, so one leading plus is taken off by hand.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text has to be consumed: "3600" gives 3600, while "3600s" stops early at the "s" and
  // gives 0.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits.front() == '+') return 0;
  return value;
}

}  // namespace

std::vector<AgentUPnPPortMapper::Service> AgentUPnPPortMapper::wanServices(ByteView descriptionXML,
                                                                          const std::string& location) {
  const auto locationParts = URLComponents::parse(location);
  if (!locationParts) return {};
  // The services are held against this host below, whatever the document itself claims.
  const auto locationHost = lowercasedHost(*locationParts);
  const auto collector = AgentUPnPXML::Collector::collect(descriptionXML);

  std::vector<Service> ipServices;
  std::vector<Service> pppServices;
  for (const auto& entries : collector.services) {
    const auto type = entries.find("serviceType");
    const auto control = entries.find("controlURL");
    if (type == entries.end() || control == entries.end() || control->second.empty()) continue;
    const auto controlURL = URLComponents::resolved(location, control->second);
    if (!controlURL) continue;
    const auto controlParts = URLComponents::parse(*controlURL);
    if (!controlParts) continue;
    const auto scheme = lowercased(controlParts->scheme);
    if (scheme != "http" && scheme != "https") continue;
    // SOAP only ever goes to the host that served the description.
    if (lowercasedHost(*controlParts) != locationHost) continue;
    Service service{type->second, *controlURL};
    // The colons on both sides pin the whole type name while leaving the version open, so versions
    // 1 and 2 both match. Services of other types are dropped.
    if (type->second.find(":WANIPConnection:") != std::string::npos) {
      ipServices.push_back(std::move(service));
    } else if (type->second.find(":WANPPPConnection:") != std::string::npos) {
      pppServices.push_back(std::move(service));
    }
  }
  // The order counts: discoverService() probes from the front and falls back to the first entry.
  ipServices.insert(ipServices.end(), pppServices.begin(), pppServices.end());
  return ipServices;
}

// Works in three steps: find description URLs, gather the WAN services they list, then ask each
// service for its external address until one answers. Only the first two steps can throw; a router
// that refuses the address question still yields a service.
std::pair<AgentUPnPPortMapper::Service, std::optional<std::string>> AgentUPnPPortMapper::discoverService() {
  const auto locations = network_->discover(searchTargets(), configuration_.discoveryTimeout);
  if (locations.empty()) throw AgentUPnPError::noGateway();

  std::vector<Service> services;
  std::optional<std::string> lastFailure;
  for (const auto& location : locations) {
    AgentUPnPNetwork::Response description;
    try {
      description = network_->request(location, "GET", {}, std::nullopt, configuration_.requestTimeout);
    } catch (const std::exception& error) {
      // One unreachable description doesn't end the search. The message is kept only for the case
      // that no location yields a service.
      lastFailure = error.what();
      continue;
    }
    if (description.status < 200 || description.status > 299) continue;
    for (auto& service : wanServices(description.body, location)) {
      // Different locations can lead to the same service, and a repeated one would only be probed
      // twice. The list is short, so a linear search will do, and it keeps the order of discovery.
      if (std::find(services.begin(), services.end(), service) == services.end()) services.push_back(std::move(service));
    }
  }
  if (services.empty()) {
    // A transport failure is the more telling error, so it wins. Descriptions that arrived with a
    // status outside 2xx or listed no usable service leave lastFailure unset and end in
    // noWANService.
    if (lastFailure) throw AgentUPnPError::descriptionUnavailable(*lastFailure);
    throw AgentUPnPError::noWANService(static_cast<std::int64_t>(locations.size()));
  }

  for (const auto& service : services) {
    AgentUPnPSOAPResult answer;
    try {
      answer = soap(service, "GetExternalIPAddress", {});
    } catch (const std::exception&) {
      continue;
    }
    if (!answer.succeeded) continue;
    auto address = valueOf(answer, "NewExternalIPAddress");
    // An answer that isn't a dotted IPv4 address, an empty one included, costs only the address.
    // The service did respond, so it is still chosen.
    if (address && !AgentEndpointCalculator::ipv4Octets(*address)) address.reset();
    return {service, address};
  }
  // No service answered the question successfully. The mapping is still tried on the first one,
  // with the external address unknown.
  return {services.front(), std::nullopt};
}

// These three arguments identify an entry on the router. Looking up, deleting and adding all start
// from them, so they always speak of the same mapping.
std::vector<std::pair<std::string, std::string>> AgentUPnPPortMapper::mappingKey() const {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(configuration_.externalPort)}, {"NewProtocol", "TCP"}};
}

std::vector<std::pair<std::string, std::string>> AgentUPnPPortMapper::addArguments(const std::string& lanIP,
                                                                                  std::string_view lease) const {
  auto arguments = mappingKey();
  arguments.emplace_back("NewInternalPort", std::to_string(configuration_.internalPort));
  arguments.emplace_back("NewInternalClient", lanIP);
  arguments.emplace_back("NewEnabled", "1");
  arguments.emplace_back("NewPortMappingDescription", std::string(mappingDescription));
  arguments.emplace_back("NewLeaseDuration", std::string(lease));
  return arguments;
}

// A thrown transport error in the first call leaves at once; only a refusal by the router leads to
// the leased attempt.
std::int64_t AgentUPnPPortMapper::addMapping(const Service& service, const std::string& lanIP) {
  const auto permanent = soap(service, "AddPortMapping", addArguments(lanIP, "0"));
  if (permanent.succeeded) return 0;
  // Many routers only take leased mappings (fault 725); an hour is renewed long before it ends.
  const auto leased = soap(service, "AddPortMapping", addArguments(lanIP, "3600"));
  if (leased.succeeded) return 3600;
  // The leased attempt was the last word, so its fault details come first. Code and description
  // fall back separately to those of the permanent attempt.
  auto code = valueOf(leased, "errorCode");
  if (!code) code = valueOf(permanent, "errorCode");
  auto description = valueOf(leased, "errorDescription");
  if (!description) description = valueOf(permanent, "errorDescription");
  throw AgentUPnPError::soapFault("AddPortMapping", code, description);
}

AgentUPnPPortMapper::Outcome AgentUPnPPortMapper::reconcile(const Service& service, const std::string& lanIP,
                                                            std::optional<std::int64_t> previousLease) {
  const auto entry = soap(service, "GetSpecificPortMappingEntry", mappingKey());
  // Any refusal is read as "no such entry", whatever its fault code. If the port can't be had
  // after all, addMapping() reports it.
  if (!entry.succeeded) return Outcome{AgentUPnPResult::added, addMapping(service, lanIP), false};

  const auto client = valueOf(entry, "NewInternalClient").value_or("");
  const auto port = valueOf(entry, "NewInternalPort").value_or("");
  const auto enabledText = valueOf(entry, "NewEnabled");
  // A router that omits NewEnabled is taken to have the entry enabled; otherwise it would be
  // replaced on every pass.
  const bool enabled = !enabledText || *enabledText == "1" || lowercased(*enabledText) == "true";
  const std::int64_t remaining = leaseSeconds(valueOf(entry, "NewLeaseDuration"));

  if (client == lanIP && port == std::to_string(configuration_.internalPort) && enabled) {
    // A remaining time of 0 means permanent only if no lease was recorded before. With
    // previousLease at 3600, the same 0 falls through to the renewal below.
    if (remaining <= 0 && (!previousLease || *previousLease < 1)) return Outcome{AgentUPnPResult::ok, 0, false};
    // The lease originally obtained is passed on, not the time left: with 2000 s remaining of
    // 3600, the outcome says 3600. This keeps the check interval from shrinking as the lease runs
    // down.
    if (remaining > kRenewBelowSeconds) return Outcome{AgentUPnPResult::ok, previousLease.value_or(remaining), false};
    // Adding again with the same key and client refreshes the entry without deleting it first, so
    // forwarding isn't deliberately interrupted. Since addMapping() tries permanent first, a
    // renewal may also end with lease 0.
    return Outcome{AgentUPnPResult::ok, addMapping(service, lanIP), true};
  }

  // Another client, another port or a disabled entry holds the external port: take it over.
  try {
    (void)soap(service, "DeletePortMapping", mappingKey());
  } catch (const std::exception&) {
    // The add below tells whether the port could be had.
  }
  return Outcome{AgentUPnPResult::replaced, addMapping(service, lanIP), false};
}

}  // namespace kestrova
