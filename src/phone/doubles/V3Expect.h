#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/v3/V3ErrorCode.h"

namespace kestrova {

// The expectation that an attempt is refused with a given V3 code (and, when asked, detail).
struct V3Expect {
  // Returns when `attempt` throws a V3Error with `code` (and `detail` when given; any other field
  // is ignored). Otherwise throws a V3BehaviorFailure with an empty check:
  //   "<label>: expected <code>, nothing thrown"      the attempt returned
  //   "<label>: expected <code>, got <code>"          another code (the detail is not looked at)
  //   "<label>: expected detail <d>, got <d or nil>"  right code, wrong or missing detail
  // An error that is not a V3Error passes through unchanged.
  static void error(V3ErrorCode code, const std::optional<std::string>& detail, const std::string& label,
                    const std::function<void()>& attempt);
};

}  // namespace kestrova
