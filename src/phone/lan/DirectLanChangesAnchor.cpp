/*
 * Stores and restores the position of the last change pull as a JSON file in the snapshot folder.
 * Loading and writing share one format object, so the date style written is the one expected on
 * reading, and both reach the fields through the encodeJson and decodeJson pair, whose key names
 * must stay in step.
 */
#include "phone/lan/DirectLanChangesAnchor.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

// An anchor text wins whenever it is present, even over a higher sequence; without one, sequence
// 42 gives "42".
std::string DirectLanChangesAnchor::sinceValue() const {
  return anchor ? *anchor : std::to_string(currentSequence);
}

const JsonFormat& DirectLanChangesAnchor::jsonFormat() {
  static const JsonFormat format{.dates = JsonDateStyle::iso8601, .pretty = true, .sortedKeys = true};
  return format;
}

std::optional<DirectLanChangesAnchor> DirectLanChangesAnchor::load(const std::filesystem::path& folder) {
  const auto text = WholeFile::readIfExists(folder / fileName);
  if (!text) return std::nullopt;
  return Json::decode<DirectLanChangesAnchor>(*text, jsonFormat());
}

void DirectLanChangesAnchor::write(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  AtomicFile::write(folder / fileName, Json::encode(*this, jsonFormat()));
}

JsonValue encodeJson(const DirectLanChangesAnchor& anchor, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", anchor.version)
      .add("currentSequence", anchor.currentSequence)
      .addIfPresent("anchor", anchor.anchor)
      .add("updatedAt", anchor.updatedAt)
      .build();
}

DirectLanChangesAnchor decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesAnchor>) {
  DirectLanChangesAnchor anchor;
  // A file without "version" keeps the default 2, while the sequence and the date are required.
  if (const auto version = reader.decodeIfPresent<std::int64_t>("version")) anchor.version = *version;
  anchor.currentSequence = reader.decode<std::int64_t>("currentSequence");
  anchor.anchor = reader.decodeIfPresent<std::string>("anchor");
  anchor.updatedAt = reader.decode<Date>("updatedAt");
  return anchor;
}

}  // namespace kestrova
