#pragma once

#include "phone/store/ProviderStatus.h"

namespace kestrova {

// Where the provider engine publishes its status; write may throw.
class V3ProviderStatusSink {
 public:
  virtual ~V3ProviderStatusSink() = default;
  virtual void write(const ProviderStatus& status) = 0;
};

}  // namespace kestrova
