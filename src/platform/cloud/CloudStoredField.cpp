/*
 * Converts between a typed field value and its row form. of() sets the kind tag and the one column
 * that goes with it, and value() reads back only the column the tag names, so the two lists of
 * kinds must change together. An asset given as a file location goes in as the file's bytes and
 * comes back as contents without a location.
 */
#include "platform/cloud/CloudStoredField.h"

#include <system_error>

#include "platform/cloud/CloudRecordStoreError.h"
#include "platform/files/WholeFile.h"

namespace kestrova {

CloudStoredField CloudStoredField::of(const std::string& field, const CloudRecordValue& value) {
  CloudStoredField stored;
  if (const auto* text = std::get_if<std::string>(&value)) {
    stored.kind = "text";
    stored.text = *text;
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    stored.kind = "integer";
    stored.integer = *integer;
  } else if (const auto* real = std::get_if<double>(&value)) {
    stored.kind = "real";
    stored.real = *real;
  } else if (const auto* date = std::get_if<Date>(&value)) {
    stored.kind = "date";
    // The raw tick count is stored and value() reads it as microseconds, so 1500000 is 1.5 seconds
    // after the start of 1970.
    stored.integer = date->time_since_epoch().count();
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    stored.kind = "bytes";
    stored.bytes = *bytes;
  } else {
    const auto& asset = std::get<CloudAsset>(value);
    stored.kind = "asset";
    // Bytes already in memory win over a file location, so no file is read when both are set.
    if (asset.contents) {
      stored.bytes = *asset.contents;
    } else if (asset.fileLocation) {
      try {
        stored.bytes = bytesOf(WholeFile::read(*asset.fileLocation));
      } catch (const std::system_error& error) {
        throw CloudRecordStoreError(CloudRecordStoreError::Code::invalidArguments,
                                    "asset of field " + field + " cannot be read: " + error.code().message());
      }
    } else {
      throw CloudRecordStoreError(CloudRecordStoreError::Code::invalidArguments,
                                  "asset of field " + field + " has no file and no contents");
    }
  }
  return stored;
}

std::optional<CloudRecordValue> CloudStoredField::value() const {
  if (kind == "text" && text) return CloudRecordValue(*text);
  if (kind == "integer" && integer) return CloudRecordValue(*integer);
  if (kind == "real" && real) return CloudRecordValue(*real);
  if (kind == "date" && integer) return CloudRecordValue(Date(std::chrono::microseconds(*integer)));
  if (kind == "bytes" && bytes) return CloudRecordValue(*bytes);
  if (kind == "asset" && bytes) return CloudRecordValue(CloudAsset{std::nullopt, *bytes});
  // Reached, for example, by kind "date" with a null integer column; CloudRecordRows reports that
  // as a damaged field.
  return std::nullopt;
}

}  // namespace kestrova
