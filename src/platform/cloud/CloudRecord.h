#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// Bytes kept beside a record rather than in it. A record about to be saved names a local file
// (`fileLocation`); a record read back from a store carries the bytes themselves (`contents`),
// since the reader may sit on another computer than the file. An asset with neither is damaged.
struct CloudAsset {
  std::optional<std::filesystem::path> fileLocation;
  std::optional<Bytes> contents;

  friend bool operator==(const CloudAsset&, const CloudAsset&) = default;
};

// One field value as a record database holds it. Integers carry no width and there is no truth
// value: whoever reads a record decides from the field's name what a number stands for. `double`
// exists because other writers of a shared store may leave one; this system never writes it.
using CloudRecordValue = std::variant<std::string, std::int64_t, double, Date, Bytes, CloudAsset>;

// One record of a record database: a type name, a record name unique within its zone, and named
// field values. Saving follows the changed-keys rule: a field that is set is written, a field in
// `clearedFields` is removed from the stored record, and a field the record does not mention keeps
// whatever value the store already holds.
struct CloudRecord {
  std::string type;
  std::string name;
  std::string zone;
  std::map<std::string, CloudRecordValue, std::less<>> fields;
  std::set<std::string, std::less<>> clearedFields;

  // Sets `field`, taking it off the cleared list.
  void set(const std::string& field, CloudRecordValue value);
  // Removes `field` and marks it cleared.
  void clear(const std::string& field);
  const CloudRecordValue* find(std::string_view field) const;

  friend bool operator==(const CloudRecord&, const CloudRecord&) = default;
};

}  // namespace kestrova
