#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "phone/doubles/AgentItemIndexBehaviorDriver.h"
#include "phone/doubles/V3BehaviorCheck.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"

namespace kestrova {

// The rules every AgentItemIndex keeps, as twenty-two named checks. Each check makes a fresh
// driver (and so a fresh index), builds a small tree, drives the V3 reads and the driver's origin
// and API changes, and throws a V3BehaviorFailure at the first broken rule. Errors of the driver or
// the index pass up unchanged unless a check expects the refusal.
class V3AgentIndexBehaviorSuite {
 public:
  using DriverFactory = std::function<std::shared_ptr<AgentItemIndexBehaviorDriver>()>;
  using Driver = AgentItemIndexBehaviorDriver;

  // The checks in their fixed order; each body calls `makeDriver` once.
  static std::vector<V3BehaviorCheck> checks(const DriverFactory& makeDriver);
  // Runs every check in order; the failures in check order, empty when all pass. Never throws.
  static std::vector<V3BehaviorFailure> run(const DriverFactory& makeDriver);

  // The root item of the first root of hello; "no roots" when there is none.
  static ItemID root(Driver& driver);
  // Bytes of the answer envelope carrying `answer` as the V3 routes encode it; the largest value
  // when it cannot be encoded.
  template <class Answer>
  static std::int64_t wireSize(const Answer& answer) {
    try {
      return static_cast<std::int64_t>(V3Protocol::encode(V3Response<Answer>(answer)).size());
    } catch (...) {
      return std::numeric_limits<std::int64_t>::max();
    }
  }

  static void helloShape(Driver& driver);
  static void listPaging(Driver& driver);
  static void cursorBinding(Driver& driver);
  static void requestLimits(Driver& driver);
  static void listRefusals(Driver& driver);
  static void firstListingNoRecords(Driver& driver);
  static void changesBounded(Driver& driver);
  static void changesPlaintextBudget(Driver& driver);
  static void moveRecord(Driver& driver);
  static void folderDelete(Driver& driver);
  static void burstFolding(Driver& driver);
  static void resetRules(Driver& driver);
  static void revalidateRules(Driver& driver);
  static void mutationEffects(Driver& driver);
  static void nameRefusals(Driver& driver);
  static void itemsAncestors(Driver& driver);
  static void searchRules(Driver& driver);
  static void pagingUnderMutations(Driver& driver);
  static void listPlaintextBudget(Driver& driver);
  static void itemsPlaintextBudget(Driver& driver);
  static void searchPlaintextBudget(Driver& driver);
  static void truncatedCursorAdvances(Driver& driver);
};

}  // namespace kestrova
