/*
 * Converts the record stored beside a partial download to JSON and back, and decides whether a
 * record still belongs to an item. Encoding and decoding must agree on the four key names, or a
 * saved record can no longer be read.
 */
#include "phone/lan/DirectLanPartialDownloadMetadata.h"

namespace kestrova {
namespace {

std::optional<std::string> optionalString(const JsonReader& reader, std::string_view key) {
  const auto member = reader.member(key);
  if (!member || member->isNull()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

bool DirectLanPartialDownloadMetadata::matches(const ProviderItemSnapshot& item) const {
  // A tag present on one side and absent on the other is a mismatch, so bytes recorded without a
  // tag are not resumed for an item that has one.
  return version == kCurrentVersion && itemID == item.itemID.rawValue() && versionTag == item.baseContentVersionTag();
}

const JsonFormat& DirectLanPartialDownloadMetadata::jsonFormat() {
  static const JsonFormat format{.dates = JsonDateStyle::iso8601, .pretty = false, .sortedKeys = false};
  return format;
}

JsonValue encodeJson(const DirectLanPartialDownloadMetadata& metadata, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", metadata.version)
      .add("itemID", metadata.itemID)
      .addIfPresent("versionTag", metadata.versionTag)
      .addIfPresent("etag", metadata.etag)
      .build();
}

DirectLanPartialDownloadMetadata decodeJson(const JsonReader& reader, JsonTag<DirectLanPartialDownloadMetadata>) {
  DirectLanPartialDownloadMetadata metadata;
  // The version is read here but judged in matches(): a file saying 1 still decodes, then fails
  // the comparison with 2.
  metadata.version = reader.decode<int>("version");
  metadata.itemID = reader.decode<std::string>("itemID");
  metadata.versionTag = optionalString(reader, "versionTag");
  metadata.etag = optionalString(reader, "etag");
  return metadata;
}

}  // namespace kestrova
