#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// What one refresh of a Mac's address list came to. Refreshes report outcomes, never errors.
struct DirectEndpointListRefreshOutcome {
  enum class Case { updated, failed, stale, notSupported, skipped };

  Case outcome = Case::skipped;
  std::int64_t count = 0;  // updated: the number of stored addresses
  bool changed = false;    // updated: whether they differ from the ones stored before
  std::string message;     // failed: why

  static DirectEndpointListRefreshOutcome updated(std::int64_t count, bool changed) { return {Case::updated, count, changed, {}}; }
  static DirectEndpointListRefreshOutcome failed(std::string message) { return {Case::failed, 0, false, std::move(message)}; }
  static DirectEndpointListRefreshOutcome stale() { return {Case::stale, 0, false, {}}; }
  static DirectEndpointListRefreshOutcome notSupported() { return {Case::notSupported, 0, false, {}}; }
  static DirectEndpointListRefreshOutcome skipped() { return {Case::skipped, 0, false, {}}; }

  // The line kept as the last result: "Updated 3 computer addresses", "Computer addresses unchanged (3)",
  // "Address update failed: <message>", "Computer addresses unchanged (older list ignored)",
  // "The computer does not report its addresses (update the agent on the computer)", "Skipped".
  std::string summary() const;

  friend bool operator==(const DirectEndpointListRefreshOutcome&, const DirectEndpointListRefreshOutcome&) = default;
};

}  // namespace kestrova
