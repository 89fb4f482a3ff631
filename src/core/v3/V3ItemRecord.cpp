/*
 * Compares item records and maps them to and from JSON. Equality is written by hand because names
 * and hashes are compared as Unicode text, not as bytes. In JSON an absent optional field has no
 * key, and decoding turns a missing key back into an absent field.
 */
#include "core/v3/V3ItemRecord.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

bool canonicallyEqual(const std::string& left, const std::string& right) {
  // Identical bytes skip the normalization. Otherwise "é" as U+00E9 and as "e" followed by U+0301
  // differ in bytes but share one NFC form, so they are equal.
  return left == right || UnicodeText::nfc(left) == UnicodeText::nfc(right);
}

bool canonicallyEqual(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Two absent texts are equal, and an absent one never equals a present one, not even an empty
  // string.
  if (!left || !right) return left.has_value() == right.has_value();
  return canonicallyEqual(*left, *right);
}

}  // namespace

bool operator==(const V3ItemRecord& left, const V3ItemRecord& right) {
  // The text comparisons come last, so && reaches normalization only when all other fields match.
  // A field added to the record must be added here too, or two records differing only in it would
  // compare equal.
  return left.itemID == right.itemID && left.parentID == right.parentID && left.rootID == right.rootID &&
         left.kind == right.kind && left.size == right.size && left.modifiedAt == right.modifiedAt &&
         left.generation == right.generation && left.seq == right.seq && left.childCount == right.childCount &&
         left.folderVersion == right.folderVersion && canonicallyEqual(left.name, right.name) &&
         canonicallyEqual(left.contentHash, right.contentHash);
}

JsonValue encodeJson(const V3ItemRecord& record, const JsonFormat& format) {
  // Presence decides whether an optional key is written, not the value: a childCount of 0 is still
  // written, which keeps a listed, empty folder apart from one not yet listed.
  return JsonObjectBuilder(format)
      .add("itemID", record.itemID)
      .addIfPresent("parentID", record.parentID)
      .add("rootID", record.rootID)
      .add("name", record.name)
      .add("kind", record.kind)
      .add("size", record.size)
      .add("modifiedAt", record.modifiedAt)
      .addIfPresent("contentHash", record.contentHash)
      .add("generation", record.generation)
      .add("seq", record.seq)
      .addIfPresent("childCount", record.childCount)
      .addIfPresent("folderVersion", record.folderVersion)
      .build();
}

V3ItemRecord decodeJson(const JsonReader& reader, JsonTag<V3ItemRecord>) {
  auto itemID = reader.decode<ItemID>("itemID");
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  auto rootID = reader.decode<RootID>("rootID");
  auto name = reader.decode<std::string>("name");
  const auto kind = reader.decode<V3ItemKind>("kind");
  const auto size = reader.decode<std::int64_t>("size");
  const auto modifiedAt = reader.decode<std::int64_t>("modifiedAt");
  auto contentHash = reader.decodeIfPresent<std::string>("contentHash");
  const auto generation = reader.decode<std::int64_t>("generation");
  const auto seq = reader.decode<std::int64_t>("seq");
  const auto childCount = reader.decodeIfPresent<std::int64_t>("childCount");
  auto folderVersion = reader.decodeIfPresent<V3FolderVersion>("folderVersion");
  // Designated initializers must follow the declaration order of the fields, so moving a field in
  // the struct means moving it here.
  return V3ItemRecord{
      .itemID = std::move(itemID),
      .parentID = std::move(parentID),
      .rootID = std::move(rootID),
      .name = std::move(name),
      .kind = kind,
      .size = size,
      .modifiedAt = modifiedAt,
      .contentHash = std::move(contentHash),
      .generation = generation,
      .seq = seq,
      .childCount = childCount,
      .folderVersion = std::move(folderVersion),
  };
}

}  // namespace kestrova
