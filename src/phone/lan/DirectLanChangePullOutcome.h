#pragma once

#include <string>

namespace kestrova {

// What one change pull came to, with the one-line text the host application logs.
struct DirectLanChangePullOutcome {
  enum class Case { pulled, failed, notConfigured, skippedRecentPull, skippedBusy };

  Case outcome = Case::notConfigured;
  bool changed = false;  // pulled: the snapshot changed
  bool reset = false;    // pulled: the Mac asked for a reset of the change feed
  std::string message;   // failed: the error's description

  static DirectLanChangePullOutcome pulled(bool hasChanges, bool reset) { return {Case::pulled, hasChanges, reset, {}}; }
  static DirectLanChangePullOutcome failed(std::string message) { return {Case::failed, false, false, std::move(message)}; }
  static DirectLanChangePullOutcome notConfigured() { return {Case::notConfigured, false, false, {}}; }
  static DirectLanChangePullOutcome skippedRecentPull() { return {Case::skippedRecentPull, false, false, {}}; }
  static DirectLanChangePullOutcome skippedBusy() { return {Case::skippedBusy, false, false, {}}; }

  // True only for a pull that changed the snapshot.
  bool hasChanges() const { return outcome == Case::pulled && changed; }

  // "pulled changes=true reset=false", "failed: <message>", "not-configured", "skipped-recent",
  // "skipped-busy".
  std::string diagnosticDescription() const;

  friend bool operator==(const DirectLanChangePullOutcome&, const DirectLanChangePullOutcome&) = default;
};

}  // namespace kestrova
