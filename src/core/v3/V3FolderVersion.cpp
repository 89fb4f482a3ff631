/*
 * Converts folder versions between the struct, their dotted text and a JSON string. The
 * constructor treats bad values as a programming error, while fromText answers them with nothing
 * and decodeJson turns that into an exception.
 */
#include "core/v3/V3FolderVersion.h"

#include "core/v3/V3Epoch.h"
#include "core/v3/V3WireFormatError.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

V3FolderVersion::V3FolderVersion(std::string epoch_, std::int64_t seq_) : epoch(std::move(epoch_)), seq(seq_) {
  // Tests the member, since the parameter epoch_ has already been moved from.
  KESTROVA_PRECONDITION(V3Epoch::isValid(epoch), "a folder version needs a valid epoch");
  KESTROVA_PRECONDITION(seq >= 0, "a folder version's sequence cannot be negative");
}

std::optional<V3FolderVersion> V3FolderVersion::fromText(std::string_view text) {
  auto position = V3Epoch::parsePosition(text, '.');
  if (!position) return std::nullopt;
  // The preconditions hold here: parsePosition has checked the epoch, and parseSeq accepts no
  // sign, so the sequence is at least 0.
  return V3FolderVersion(std::move(position->epoch), position->seq);
}

std::string V3FolderVersion::description() const { return V3Epoch::formatPosition(epoch, '.', seq); }

JsonValue encodeJson(const V3FolderVersion& version, const JsonFormat&) {
  return JsonValue::string(version.description());
}

V3FolderVersion decodeJson(const JsonReader& reader, JsonTag<V3FolderVersion>) {
  auto version = V3FolderVersion::fromText(reader.get<std::string>());
  if (!version) throw V3WireFormatError(V3WireFormatError::Case::malformedFolderVersion);
  return std::move(*version);
}

}  // namespace kestrova
