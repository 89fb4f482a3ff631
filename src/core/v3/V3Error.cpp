/*
 * Builds V3 errors and carries them to and from JSON. The factories fill in the fields that belong
 * to their code, and nameInvalid stores the problem's wire text in detail, from which nameProblem
 * recovers it. Absent optional fields are left out of the JSON and come back absent, so an error
 * survives the round trip unchanged.
 */
#include "core/v3/V3Error.h"

namespace kestrova {

V3Error::V3Error(V3ErrorCode code_, std::optional<ItemID> itemID_, std::optional<std::string> detail_,
                 std::optional<double> retryAfterSeconds_)
    : code(code_), itemID(std::move(itemID_)), detail(std::move(detail_)), retryAfterSeconds(retryAfterSeconds_) {}

V3Error V3Error::notFound(ItemID itemID) { return V3Error(V3ErrorCode::notFound, std::move(itemID)); }

V3Error V3Error::conflict(ItemID itemID, std::string_view detail) {
  return V3Error(V3ErrorCode::conflict, std::move(itemID), std::string(detail));
}

V3Error V3Error::nameInvalid(V3NameProblem problem) {
  return V3Error(V3ErrorCode::nameInvalid, std::nullopt, std::string(rawValue(problem)));
}

std::optional<V3NameProblem> V3Error::nameProblem() const {
  // The code is tested first because detail is shared: in a conflict error it holds a different
  // kind of text.
  if (code != V3ErrorCode::nameInvalid || !detail) return std::nullopt;
  return fromRawValue<V3NameProblem>(*detail);
}

// what() must return a terminated string that outlives the call. The texts in the V3ErrorCode
// table are string literals with static lifetime, so data() works here; a text assembled at run
// time would not do.
const char* V3Error::what() const noexcept { return rawValue(code).data(); }

JsonValue encodeJson(const V3Error& error, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("code", error.code)
      .addIfPresent("itemID", error.itemID)
      .addIfPresent("detail", error.detail)
      .addIfPresent("retryAfterSeconds", error.retryAfterSeconds)
      .build();
}

V3Error decodeJson(const JsonReader& reader, JsonTag<V3Error>) {
  const auto code = reader.decode<V3ErrorCode>("code");
  auto itemID = reader.decodeIfPresent<ItemID>("itemID");
  auto detail = reader.decodeIfPresent<std::string>("detail");
  const auto retryAfterSeconds = reader.decodeIfPresent<double>("retryAfterSeconds");
  return V3Error(code, std::move(itemID), std::move(detail), retryAfterSeconds);
}

}  // namespace kestrova
