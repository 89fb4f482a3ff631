#pragma once

#include "phone/v3client/V3MutationConflict.h"

namespace kestrova {

// Where the engine reports conflicts; implemented by the host. record() never fails.
class V3ConflictRecording {
 public:
  virtual ~V3ConflictRecording() = default;
  virtual void record(const V3MutationConflict& conflict) noexcept = 0;
};

}  // namespace kestrova
