/*
 * Renders an outcome as one log line: only a pull prints its two flags and only a failure its
 * message, while the remaining cases are fixed words.
 */
#include "phone/lan/DirectLanChangePullOutcome.h"

namespace kestrova {

std::string DirectLanChangePullOutcome::diagnosticDescription() const {
  const auto word = [](bool value) { return value ? std::string("true") : std::string("false"); };
  switch (outcome) {
    case Case::pulled:
      return "pulled changes=" + word(changed) + " reset=" + word(reset);
    case Case::failed:
      return "failed: " + message;
    case Case::notConfigured:
      return "not-configured";
    case Case::skippedRecentPull:
      return "skipped-recent";
    case Case::skippedBusy:
      return "skipped-busy";
  }
  return {};
}

}  // namespace kestrova
