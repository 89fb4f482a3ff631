/*
 * Gives a change-journal position its single-string form and reads it back, leaving the grammar to
 * V3Epoch with ':' as separator, so the text and JSON forms share one spelling.
 */
#include "core/v3/V3Anchor.h"

#include "core/v3/V3Epoch.h"
#include "core/v3/V3WireFormatError.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

V3Anchor::V3Anchor(std::string epoch_, std::int64_t seq_) : epoch(std::move(epoch_)), seq(seq_) {
  // Both checks read the members, because epoch_ has already been moved from here.
  KESTROVA_PRECONDITION(V3Epoch::isValid(epoch), "an anchor needs a valid epoch");
  KESTROVA_PRECONDITION(seq >= 0, "an anchor's sequence cannot be negative");
}

std::optional<V3Anchor> V3Anchor::fromText(std::string_view text) {
  auto position = V3Epoch::parsePosition(text, ':');
  if (!position) return std::nullopt;
  return V3Anchor(std::move(position->epoch), position->seq);
}

std::string V3Anchor::description() const { return V3Epoch::formatPosition(epoch, ':', seq); }

JsonValue encodeJson(const V3Anchor& anchor, const JsonFormat&) { return JsonValue::string(anchor.description()); }

V3Anchor decodeJson(const JsonReader& reader, JsonTag<V3Anchor>) {
  auto anchor = V3Anchor::fromText(reader.get<std::string>());
  // Text from outside ends here as an exception, before the constructor's preconditions could be
  // reached.
  if (!anchor) throw V3WireFormatError(V3WireFormatError::Case::malformedAnchor);
  return std::move(*anchor);
}

}  // namespace kestrova
