#include "phone/lan/DirectLanTransientConnectionError.h"

#include <algorithm>
#include <system_error>

namespace kestrova {

bool DirectLanTransientConnectionError::matchesCode(int posixCode) {
  return std::ranges::find(posixCodes, posixCode) != posixCodes.end();
}

bool DirectLanTransientConnectionError::matches(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return false;
  const auto& category = system->code().category();
  // Other categories (a library's own codes) may reuse these numbers for unrelated faults.
  if (category != std::generic_category() && category != std::system_category()) return false;
  return matchesCode(system->code().value());
}

}  // namespace kestrova
