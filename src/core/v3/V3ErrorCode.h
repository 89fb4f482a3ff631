/*
 * Defines the failure codes and the table that ties each one to its wire text. The enumerators
 * have no fixed numbers, so only the text may be stored or sent.
 */
#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// Every failure the V3 protocol reports. The wire text is the case name.
enum class V3ErrorCode {
  notFound,
  notAFolder,
  cursorInvalid,
  anchorMalformed,
  limitExceeded,
  nameInvalid,
  nameExists,
  conflict,
  diskLow,
  rootUnavailable,
  protocolUnsupported,
  internalError,
};

template <>
struct WireEnumTraits<V3ErrorCode> {
  static constexpr std::string_view name = "V3ErrorCode";
  // A new code needs an enumerator, a row here and a higher count. Too many rows do not compile,
  // but a count raised without its row does: the spare entry becomes notFound with an empty text.
  static constexpr std::array<std::pair<V3ErrorCode, std::string_view>, 12> cases{{
      {V3ErrorCode::notFound, "notFound"},
      {V3ErrorCode::notAFolder, "notAFolder"},
      {V3ErrorCode::cursorInvalid, "cursorInvalid"},
      {V3ErrorCode::anchorMalformed, "anchorMalformed"},
      {V3ErrorCode::limitExceeded, "limitExceeded"},
      {V3ErrorCode::nameInvalid, "nameInvalid"},
      {V3ErrorCode::nameExists, "nameExists"},
      {V3ErrorCode::conflict, "conflict"},
      {V3ErrorCode::diskLow, "diskLow"},
      {V3ErrorCode::rootUnavailable, "rootUnavailable"},
      {V3ErrorCode::protocolUnsupported, "protocolUnsupported"},
      {V3ErrorCode::internalError, "internalError"},
  }};
};

}  // namespace kestrova
