#pragma once

#include <exception>
#include <optional>

#include "core/records/Identifier.h"

namespace kestrova {

// The provider engine's own refusals toward its host. Equal when the case and, for noSuchItem, the
// item are equal. There are no message texts: what() is the case name, for logs, and code() the
// case's position in Case, for hosts that need a number.
class V3EngineError : public std::exception {
 public:
  enum class Case {
    noSuchItem,           // unknown to the store or the agent (also: replacing a folder's contents)
    serverUnreachable,    // no route to the agent
    syncAnchorExpired,    // the local change log no longer reaches back to the anchor
    memoryPressure,       // memory headroom did not come back in time
    needsRepair,          // the pairing must be made again
    originTooOld,         // the agent is too old, or a write was tried while read-only
    uploadSourceChanged,  // the file being uploaded changed while it was read
  };

  explicit V3EngineError(Case errorCase) : case_(errorCase) {}
  static V3EngineError noSuchItem(ItemID itemID);

  Case errorCase() const { return case_; }
  // The item of a noSuchItem refusal; nothing for every other case.
  const std::optional<ItemID>& itemID() const { return itemID_; }
  int code() const { return static_cast<int>(case_); }
  const char* what() const noexcept override;

  friend bool operator==(const V3EngineError& left, const V3EngineError& right) {
    return left.case_ == right.case_ && left.itemID_ == right.itemID_;
  }

 private:
  Case case_;
  std::optional<ItemID> itemID_;
};

}  // namespace kestrova
