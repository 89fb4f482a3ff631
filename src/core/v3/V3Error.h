#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/v3/V3ErrorCode.h"
#include "core/v3/V3NameProblem.h"

namespace kestrova {

// A failure the V3 protocol reports to a client: a code, optionally the item it concerns, a short
// machine-readable detail and a retry hint. It is both a wire record ({"error": {...}}) and the
// exception V3 operations throw; throwing and catching never loses a field.
class V3Error : public std::exception {
 public:
  V3ErrorCode code;
  std::optional<ItemID> itemID;
  std::optional<std::string> detail;
  std::optional<double> retryAfterSeconds;

  explicit V3Error(V3ErrorCode code, std::optional<ItemID> itemID = std::nullopt,
                   std::optional<std::string> detail = std::nullopt,
                   std::optional<double> retryAfterSeconds = std::nullopt);

  static V3Error notFound(ItemID itemID);
  static V3Error conflict(ItemID itemID, std::string_view detail);
  static V3Error nameInvalid(V3NameProblem problem);

  // The name problem of a nameInvalid error whose detail is a problem's text; otherwise nothing.
  std::optional<V3NameProblem> nameProblem() const;

  // The code's wire text, for logs.
  const char* what() const noexcept override;

  friend bool operator==(const V3Error& left, const V3Error& right) {
    return left.code == right.code && left.itemID == right.itemID && left.detail == right.detail &&
           left.retryAfterSeconds == right.retryAfterSeconds;
  }
};

JsonValue encodeJson(const V3Error& error, const JsonFormat& format);
// "code" is required and must be one of the twelve texts; the others may be missing or null.
V3Error decodeJson(const JsonReader& reader, JsonTag<V3Error>);

}  // namespace kestrova
