/*
 * Filters the kernel's device events down to those of power supplies and runs the callback for
 * them; the listener starts in the constructor, so `changed` must be ready to run by then.
 */
#include "platform/power/PowerSupplyWatch.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

namespace kestrova {
namespace {

constexpr std::uint32_t kKernelEventGroup = 1;

}  // namespace

PowerSupplyWatch::PowerSupplyWatch(std::function<void()> changed)
    : listener_(SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, kKernelEventGroup, "device event socket", "device event socket") {
  listener_.start(nullptr, isPowerSupplyEvent, std::move(changed));
}

PowerSupplyWatch::~PowerSupplyWatch() = default;

bool PowerSupplyWatch::isPowerSupplyEvent(const char* message, std::size_t length) {
  const std::string_view whole(message, length);
  std::size_t start = 0;
  while (start < whole.size()) {
    std::size_t end = whole.find('\0', start);
    // A last field without a closing NUL runs to the end of the message.
    if (end == std::string_view::npos) end = whole.size();
    // Compares the whole field, so a longer value such as "SUBSYSTEM=power_supply2" does not
    // match.
    if (whole.substr(start, end - start) == "SUBSYSTEM=power_supply") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kestrova
