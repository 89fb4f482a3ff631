#include "phone/connectivity/SystemNetworkPathSource.h"

#include <algorithm>
#include <system_error>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/connectivity/NetworkIdentity.h"
#include "platform/crypto/Sha256.h"
#include "platform/network/NetworkPathMonitor.h"

namespace kestrova {

SystemNetworkPathSource::SystemNetworkPathSource(const Clock& clock) : NetworkPathSourceBase(clock) {
  monitor_ = std::make_unique<NetworkPathMonitor>([this](const NetworkPath& path) { handle(path); });
  monitor_->start();
}

SystemNetworkPathSource::~SystemNetworkPathSource() {
  // The monitor's thread calls handle(); it must be joined while this object is whole.
  monitor_.reset();
}

NetworkPathSource& SystemNetworkPathSource::shared() {
  // An object destroyed at exit rather than a leaked one: its destructor joins the monitor's
  // thread before the libraries that thread calls (OpenSSL for the identity) are torn down.
  static const std::unique_ptr<NetworkPathSource> source = []() -> std::unique_ptr<NetworkPathSource> {
    // OpenSSL registers its exit-time clean-up on first use; using it before this object exists
    // puts that clean-up after this object's destructor, which the monitor thread needs.
    (void)Sha256::hash(std::string_view());
    try {
      return std::make_unique<SystemNetworkPathSource>();
    } catch (const std::system_error&) {
      return std::make_unique<ManualNetworkPathSource>();
    }
  }();
  return *source;
}

SystemNetworkPathSource::Facts SystemNetworkPathSource::factsOf(const NetworkPath& path) {
  Facts facts;
  facts.isSatisfied = path.status == NetworkPathStatus::satisfied;
  facts.identity = facts.isSatisfied ? NetworkIdentity::make(NetworkIdentity::interfaceTypes(path), path.gateways, path.ipv4Subnets)
                                     : std::string(NetworkIdentity::offline);
  facts.isExpensive = !path.interfaces.empty() &&
                      std::all_of(path.interfaces.begin(), path.interfaces.end(), [](const NetworkPathInterface& interface) {
                        return interface.type == NetworkInterfaceType::cellular;
                      });
  return facts;
}

void SystemNetworkPathSource::handle(const NetworkPath& path) {
  const Facts facts = factsOf(path);
  publish(facts.isSatisfied, facts.identity, facts.isExpensive, facts.isConstrained);
}

}  // namespace kestrova
