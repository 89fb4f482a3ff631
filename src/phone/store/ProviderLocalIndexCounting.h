#pragma once

#include <cstdint>

namespace kestrova {

struct ProviderStoreCounts {
  std::int64_t knownItems = 0;
  std::int64_t listedFolders = 0;  // folders whose listing is partial or complete
  friend bool operator==(const ProviderStoreCounts&, const ProviderStoreCounts&) = default;
};

// The totals the provider status file reports. May throw the implementation's storage error.
class ProviderLocalIndexCounting {
 public:
  virtual ~ProviderLocalIndexCounting() = default;
  virtual ProviderStoreCounts counts() const = 0;
};

}  // namespace kestrova
