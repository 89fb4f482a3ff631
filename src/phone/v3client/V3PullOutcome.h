#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kestrova {

// How one call of V3ProviderEngine::pull ended.
struct V3PullOutcome {
  enum class Case {
    pulled,             // every stage ran: appendedChanges entries logged, reset when the feed restarted
    failed,             // a stage failed: message says why (also the engine's lastPullError)
    skippedRecentPull,  // nothing ran: the engine is shut down, or an unforced call came too soon
  };

  Case outcome = Case::skippedRecentPull;
  std::int64_t appendedChanges = 0;  // pulled only
  bool reset = false;                // pulled only
  std::string message;               // failed only

  static V3PullOutcome pulled(std::int64_t appendedChanges, bool reset) {
    return {Case::pulled, appendedChanges, reset, {}};
  }
  static V3PullOutcome failed(std::string message) { return {Case::failed, 0, false, std::move(message)}; }
  static V3PullOutcome skippedRecentPull() { return {}; }

  friend bool operator==(const V3PullOutcome&, const V3PullOutcome&) = default;
};

}  // namespace kestrova
