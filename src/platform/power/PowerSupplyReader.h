#pragma once

#include <filesystem>
#include <optional>

namespace kestrova {

// What powers the machine, as /sys/class/power_supply tells it.
enum class ProvidingPowerSource { mains, battery, ups, unknown };

// Reads the kernel's power-supply class folder. Supplies whose "scope" is "Device" (the battery of
// a mouse or headset) do not power the machine and are ignored.
//
//   any line supply ("Mains", "USB", "USB_*") with online = 1 -> mains
//   else a present battery                                     -> battery
//   else a UPS                                                 -> ups
//   else some system supply of another kind                    -> unknown
//   no system supply at all (containers; many desktops)        -> nothing: the facility is unavailable
class PowerSupplyReader {
 public:
  explicit PowerSupplyReader(std::filesystem::path folder = "/sys/class/power_supply") : folder_(std::move(folder)) {}

  // Never fails: unreadable entries count as absent.
  std::optional<ProvidingPowerSource> providingSource() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrova
