/*
 * Runs an attempt and turns its outcome into a plain return or a V3BehaviorFailure, comparing the
 * code first and the detail only when one was given.
 */
#include "phone/doubles/V3Expect.h"

#include "phone/doubles/V3BehaviorFailure.h"
#include "core/v3/V3Error.h"

namespace kestrova {

void V3Expect::error(V3ErrorCode code, const std::optional<std::string>& detail, const std::string& label,
                     const std::function<void()>& attempt) {
  const std::string expected(rawValue(code));
  try {
    attempt();
  } catch (const V3Error& refusal) {
    if (refusal.code != code) {
      throw V3BehaviorFailure(label + ": expected " + expected + ", got " + std::string(rawValue(refusal.code)));
    }
    if (detail && refusal.detail != detail) {
      throw V3BehaviorFailure(label + ": expected detail " + *detail + ", got " + refusal.detail.value_or("nil"));
    }
    return;
  }
  // Reached only when the attempt returned, since the handler above either returns or throws.
  throw V3BehaviorFailure(label + ": expected " + expected + ", nothing thrown");
}

}  // namespace kestrova
