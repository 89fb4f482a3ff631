/*
 * Walks the supply folder once, gathers what kinds of supply are there, and ranks them only
 * afterwards, so the order in which the folder lists them has no effect.
 */
#include "platform/power/PowerSupplyReader.h"

#include <fstream>
#include <string>

namespace kestrova {
namespace {

// The attribute's first line without trailing white space; empty when it cannot be read.
std::string attribute(const std::filesystem::path& supply, const char* name) {
  std::ifstream file(supply / name);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

std::optional<ProvidingPowerSource> PowerSupplyReader::providingSource() const {
  bool anySupply = false, lineOnline = false, batteryPresent = false, upsPresent = false;
  std::error_code error;
  // A folder that cannot be opened gives the end iterator at once; an error midway ends the walk,
  // and the supplies seen so far still count.
  for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    const auto supply = it->path();
    if (attribute(supply, "scope") == "Device") continue;
    const std::string type = attribute(supply, "type");
    if (type.empty()) continue;
    anySupply = true;
    const std::string present = attribute(supply, "present");
    if (type == "Mains" || type == "USB" || type.starts_with("USB_")) {
      if (attribute(supply, "online") == "1") lineOnline = true;
    } else if (type == "Battery") {
      // A battery without a "present" attribute counts as present; only a value other than "1"
      // rules it out.
      if (present.empty() || present == "1") batteryPresent = true;
    } else if (type == "UPS") {
      upsPresent = true;
    }
  }
  // With mains at online = 0 and a battery present the answer is battery; with that mains alone it
  // is unknown, since a supply was seen.
  if (!anySupply) return std::nullopt;
  if (lineOnline) return ProvidingPowerSource::mains;
  if (batteryPresent) return ProvidingPowerSource::battery;
  if (upsPresent) return ProvidingPowerSource::ups;
  return ProvidingPowerSource::unknown;
}

}  // namespace kestrova
