#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/SerialQueue.h"
#include "agent/setup/AgentUPnPNetwork.h"
#include "agent/setup/AgentUPnPXML.h"
#include "platform/net/URLError.h"

namespace kestrova::testing {

// A router the test scripts: the locations a search hears, the description behind each location,
// and a SOAP handler; it records every exchange in order ("GET <url>", "<action> <name>=<value>&...").
class ScriptedUPnPNetwork final : public AgentUPnPNetwork {
 public:
  using Arguments = std::map<std::string, std::string>;
  using SoapHandler = std::function<Response(const std::string& action, const Arguments& arguments)>;

  std::vector<std::string> locations;
  std::map<std::string, Response> descriptions;  // a location without one fails in transport
  SoapHandler soapHandler = [](const std::string&, const Arguments&) { return Response{500, {}}; };
  std::function<void()> duringDiscover;          // runs inside each search

  std::vector<std::string> discover(const std::vector<std::string>& targets, double) override {
    if (duringDiscover) duringDiscover();
    std::lock_guard guard(lock_);
    ++searches;
    searchTargets = targets;
    return locations;
  }

  Response request(const std::string& url, const std::string& method,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<Bytes>& body,
                   double) override {
    if (method == "GET") {
      record("GET " + url);
      const auto found = descriptions.find(url);
      if (found == descriptions.end()) throw URLError(URLErrorCode::cannotConnectToHost, "connection refused");
      return found->second;
    }
    std::string action;
    for (const auto& [name, value] : headers) {
      if (name == "SOAPAction") action = value.substr(value.find('#') + 1, value.size() - value.find('#') - 2);
    }
    Arguments arguments;
    std::string logged;
    for (const auto& leaf : AgentUPnPXML::Collector::collect(body.value_or(Bytes())).leaves) {
      arguments[leaf.name] = leaf.text;
      logged += (logged.empty() ? "" : "&") + leaf.name + "=" + leaf.text;
    }
    record(action + " " + logged);
    return soapHandler(action, arguments);
  }

  std::vector<std::string> exchanges() const {
    std::lock_guard guard(lock_);
    return exchanges_;
  }

  int searches = 0;
  std::vector<std::string> searchTargets;

  static Response xml(int status, const std::string& text) { return Response{status, Bytes(text.begin(), text.end())}; }

  // A SOAP answer whose body holds `leaves` as elements in a prefixed namespace.
  static Response answer(int status, const std::vector<std::pair<std::string, std::string>>& leaves) {
    std::string inner;
    for (const auto& [name, value] : leaves) inner += "<m:" + name + ">" + value + "</m:" + name + ">";
    return xml(status,
               "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<m:Answer xmlns:m=\"urn:example\">" + inner + "</m:Answer></s:Body></s:Envelope>");
  }

 private:
  void record(std::string exchange) {
    std::lock_guard guard(lock_);
    exchanges_.push_back(std::move(exchange));
  }

  mutable std::mutex lock_;
  std::vector<std::string> exchanges_;
};

// A description with the given services, each (serviceType, controlURL), nested as routers nest them.
inline std::string descriptionWith(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string list;
  for (const auto& [type, control] : services) {
    list += "<service><serviceType>" + type + "</serviceType><serviceId>id</serviceId><controlURL>" + control +
            "</controlURL><SCPDURL>/scpd.xml</SCPDURL></service>";
  }
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/l3f</controlURL>"
         "</service></serviceList><deviceList><device><deviceList><device><serviceList>" + list +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// A queue whose work runs only when the test says so, on the test's thread.
class HandRunQueue final : public SerialQueue {
 public:
  void async(Work work) override { items_.push_back(std::move(work)); }
  void asyncAfter(std::chrono::microseconds, Work work) override { items_.push_back(std::move(work)); }
  bool isCurrent() const override { return false; }

  // Runs everything queued, and what that queues; the number of items run.
  int runAll() {
    int count = 0;
    while (!items_.empty()) {
      Work next = std::move(items_.front());
      items_.erase(items_.begin());
      next();
      ++count;
    }
    return count;
  }

 private:
  std::vector<Work> items_;
};

inline const std::string kWANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline const std::string kWANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";

}  // namespace kestrova::testing
