#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cloud/CloudRecord.h"

namespace kestrova {

// How one field value lies in a row of a record store: a kind tag and one value column. Dates are
// whole microseconds since 1970; an asset keeps its bytes in the row, so a reader on another
// computer gets them without the writer's files.
//   kind      column
//   "text"    text
//   "integer" integer
//   "real"    real
//   "date"    integer
//   "bytes"   bytes
//   "asset"   bytes
struct CloudStoredField {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  std::optional<double> real;
  std::optional<Bytes> bytes;

  // Reads an asset's file when the asset holds no bytes. Throws CloudRecordStoreError
  // (invalidArguments) naming the field when the asset has neither or the file cannot be read.
  static CloudStoredField of(const std::string& field, const CloudRecordValue& value);

  // Nothing for an unknown kind or a kind whose column is empty (a damaged row).
  std::optional<CloudRecordValue> value() const;
};

}  // namespace kestrova
