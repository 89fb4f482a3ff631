#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/network/NetworkPath.h"

namespace kestrova {

class NetworkPathMonitor;

// A short readable text naming the network path the machine is on: the status word ("up",
// "down", "pending"), "|", then the names of the path's interfaces sorted ascending and joined by
// "," (so "up|en0,wl0" or "down|"). Kept current by an rtnetlink monitor of its own, started by the
// first read of current(); independent of the network path source and its hashed identity.
class V3NetworkPathSignature {
 public:
  V3NetworkPathSignature();  // no monitor yet
  ~V3NetworkPathSignature();  // stops the monitor, if one runs
  V3NetworkPathSignature(const V3NetworkPathSignature&) = delete;
  V3NetworkPathSignature& operator=(const V3NetworkPathSignature&) = delete;

  // The process-wide instance: made on first use, never destroyed.
  static V3NetworkPathSignature& shared();

  // The signature of the latest path the monitor reported, or nothing. The first read starts the
  // monitor and gives nothing: its first report arrives on its own thread. When rtnetlink cannot be
  // reached the read gives nothing and the next read tries again.
  std::optional<std::string> current();

  static std::string signatureOf(const NetworkPath& path);

 private:
  std::mutex lock_;  // guards latest_ and monitor_
  std::optional<std::string> latest_;
  std::unique_ptr<NetworkPathMonitor> monitor_;  // last: stopped before latest_ goes
};

}  // namespace kestrova
