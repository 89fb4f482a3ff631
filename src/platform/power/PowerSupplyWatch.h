#pragma once

#include <cstddef>
#include <functional>

#include "platform/net/NetlinkListener.h"

namespace kestrova {

// Calls `changed` on a thread of its own whenever the kernel announces a change of a power
// supply (a charger plugged in or out, a battery's state). Listens to the kernel's device-event
// socket; messages that do not come from the kernel itself are ignored.
class PowerSupplyWatch {
 public:
  // Throws std::system_error when the event socket cannot be opened.
  explicit PowerSupplyWatch(std::function<void()> changed);
  ~PowerSupplyWatch();  // stops and joins the thread; `changed` is not called afterwards
  PowerSupplyWatch(const PowerSupplyWatch&) = delete;
  PowerSupplyWatch& operator=(const PowerSupplyWatch&) = delete;

  // True when `message` (a kernel device event: "action@path", then NUL-separated KEY=VALUE
  // fields) concerns the power-supply subsystem.
  static bool isPowerSupplyEvent(const char* message, std::size_t length);

 private:
  NetlinkListener listener_;
};

}  // namespace kestrova
