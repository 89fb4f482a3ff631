#pragma once

#include <memory>

#include "phone/connectivity/NetworkPathSourceBase.h"
#include "platform/network/NetworkPath.h"

namespace kestrova {

class NetworkPathMonitor;

// The path source fed by the system: an rtnetlink path monitor whose thread publishes every path
// it reads (the first right after the start), so publications and observer calls never overlap.
// The monitor lives in the network namespace of the thread that builds the source.
class SystemNetworkPathSource final : public NetworkPathSourceBase {
 public:
  // Starts the monitor. Throws std::system_error when rtnetlink cannot be reached.
  explicit SystemNetworkPathSource(const Clock& clock = SystemClock::shared());
  ~SystemNetworkPathSource() override;  // stops the monitor; no publication afterwards

  // The process-wide source, built on first use and stopped only at exit. A process without
  // rtnetlink gets a source that never publishes.
  static NetworkPathSource& shared();

  // The four facts of one path read: satisfied when the path is; the identity of its interface
  // types, default gateways and IPv4 subnets ("offline" when not satisfied); expensive when it has
  // interfaces and all of them are cellular; never constrained.
  struct Facts {
    bool isSatisfied = false;
    std::string identity;
    bool isExpensive = false;
    bool isConstrained = false;
    friend bool operator==(const Facts&, const Facts&) = default;
  };
  static Facts factsOf(const NetworkPath& path);

 private:
  void handle(const NetworkPath& path);

  std::unique_ptr<NetworkPathMonitor> monitor_;
};

}  // namespace kestrova
