/*
 * Builds record names: type blob with components "b1" and "0" gives "Blob:b1:0".
 */
#include "core/cloud/CloudKitSchema.h"

namespace kestrova {

std::string CloudKitSchema::recordName(RecordType type, const std::vector<std::string>& components) {
  std::string name(rawValue(type));
  for (const auto& component : components) {
    name += ':';
    name += component;
  }
  return name;
}

}  // namespace kestrova
