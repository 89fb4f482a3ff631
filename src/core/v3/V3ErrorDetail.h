/*
 * Gives the conflict details one spelling, shared by code that raises the error and code that
 * compares its detail; V3Error::conflict copies the chosen text into the error.
 */
#pragma once

#include <string_view>

namespace kestrova {

// The fixed detail texts that go with a conflict error.
struct V3ErrorDetail {
  // These texts leave in the error's "detail" key, so changing one breaks receivers that compare
  // against the old spelling.
  static constexpr std::string_view rootItem = "rootItem";
  static constexpr std::string_view crossRoot = "crossRoot";
  static constexpr std::string_view cycle = "cycle";
  static constexpr std::string_view contentsNotAllowed = "contentsNotAllowed";
  static constexpr std::string_view negativeSize = "negativeSize";
  static constexpr std::string_view restartOffset = "restartOffset";
  static constexpr std::string_view uploadIncomplete = "uploadIncomplete";
  static constexpr std::string_view hashMalformed = "hashMalformed";
  static constexpr std::string_view hashMismatch = "hashMismatch";
  static constexpr std::string_view contentChanged = "contentChanged";
  static constexpr std::string_view metadataChanged = "metadataChanged";
};

}  // namespace kestrova
