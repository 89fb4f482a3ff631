#pragma once

#include <functional>

#include "platform/net/NetlinkListener.h"
#include "platform/network/NetworkPath.h"

namespace kestrova {

// Follows the network path: an rtnetlink socket subscribed to link, IPv4 and IPv6 address and
// route changes wakes a thread of its own, which reads the path anew (NetworkPath::current) once
// per burst of kernel messages and hands it to the handler. Only messages from the kernel are
// believed. The monitor lives in the network namespace of the thread that built it.
class NetworkPathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;

  // Opens the socket. Throws std::system_error when rtnetlink cannot be reached.
  explicit NetworkPathMonitor(Handler handler);
  ~NetworkPathMonitor();  // stops and joins; the handler is not called afterwards
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  // Delivers the current path at once, then a path after every burst of changes, all on the
  // monitor's thread. Call once.
  void start();

 private:
  const Handler handler_;
  NetlinkListener listener_;  // after the handler: stopped before it goes
};

}  // namespace kestrova
