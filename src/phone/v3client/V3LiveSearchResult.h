#pragma once

#include <string>
#include <vector>

#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3SearchHit.h"

namespace kestrova {

// One hit of a live search with the records of its ancestors that the answer carried, in the
// order of the hit's ancestorIDs (nearest first); ancestors the answer lacked are left out.
struct V3LiveSearchResult {
  V3SearchHit hit;
  std::vector<V3ItemRecord> ancestors;

  // The ancestors' names from the outermost to the nearest; empty without ancestors.
  std::vector<std::string> folderPath() const;

  friend bool operator==(const V3LiveSearchResult&, const V3LiveSearchResult&) = default;
};

}  // namespace kestrova
