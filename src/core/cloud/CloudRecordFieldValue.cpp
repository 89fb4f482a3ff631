/*
 * Writes field values as JSON and reads them back. One table of kinds and names serves both
 * directions, so a name written for a kind is the name decoding looks for. Encoding picks the
 * accessor that matches the kind; decoding first settles on a single kind member, then reads its
 * content as that kind's type.
 */
#include "core/cloud/CloudRecordFieldValue.h"

#include <array>

#include "platform/files/WholeFile.h"

namespace kestrova {
namespace {

using Kind = CloudRecordFieldValue::Kind;

// Has no assetFile entry: kindName answers for it before searching, and decoding "data" therefore
// gives Kind::data.
constexpr std::array<std::pair<Kind, std::string_view>, 7> kKinds{{
    {Kind::string, "string"},
    {Kind::int64, "int64"},
    {Kind::int_, "int"},
    {Kind::bool_, "bool"},
    {Kind::data, "data"},
    {Kind::date, "date"},
    {Kind::null, "null"},
}};

JsonValue wrapped(JsonValue value) { return JsonValue::object({JsonMember{"_0", std::move(value)}}); }

}  // namespace

std::string_view CloudRecordFieldValue::kindName(Kind kind) {
  if (kind == Kind::assetFile) return "data";
  for (const auto& [candidate, name] : kKinds) {
    if (candidate == kind) return name;
  }
  return {};
}

JsonValue encodeJson(const CloudRecordFieldValue& value, const JsonFormat& format) {
  // Stays an empty object for null, which carries no "_0".
  JsonValue inner = JsonValue::object();
  switch (value.kind()) {
    case Kind::string: inner = wrapped(JsonValue::string(*value.stringValue())); break;
    case Kind::int64: inner = wrapped(JsonValue::integer(*value.int64Value())); break;
    case Kind::int_: inner = wrapped(JsonValue::integer(*value.intValue())); break;
    case Kind::bool_: inner = wrapped(JsonValue::boolean(*value.boolValue())); break;
    case Kind::data: inner = wrapped(encodeJson(*value.dataValue(), format)); break;
    case Kind::date: inner = wrapped(encodeJson(*value.dateValue(), format)); break;
    case Kind::null: break;
    case Kind::assetFile:
      // Reads the whole file into memory at encoding time, so the file must still exist then.
      inner = wrapped(encodeJson(bytesOf(WholeFile::read(*value.assetFileValue())), format));
      break;
  }
  return JsonValue::object({JsonMember{std::string(CloudRecordFieldValue::kindName(value.kind())), std::move(inner)}});
}

CloudRecordFieldValue decodeJson(const JsonReader& reader, JsonTag<CloudRecordFieldValue>) {
  std::optional<Kind> kind;
  std::optional<JsonReader> member;
  int kindMembers = 0;
  for (const auto& [key, value] : reader.members()) {
    // Counts matches instead of stopping at the first, so an object with both "string" and "int"
    // counts 2 and is refused, as is one with none.
    for (const auto& [candidate, name] : kKinds) {
      if (key != name) continue;
      ++kindMembers;
      kind = candidate;
      member.emplace(value);
    }
  }
  if (kindMembers != 1) reader.fail(JsonError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
  // Handled before "_0" is looked up, since null has none; its member must still be an object.
  if (*kind == Kind::null) {
    member->expect(JsonValue::Type::object, "an object");
    return CloudRecordFieldValue::null();
  }
  const JsonReader carried = (*member)["_0"];
  switch (*kind) {
    case Kind::string: return CloudRecordFieldValue::string(carried.get<std::string>());
    case Kind::int64: return CloudRecordFieldValue::int64(carried.get<std::int64_t>());
    case Kind::int_: return CloudRecordFieldValue::int_(carried.get<std::int64_t>());
    case Kind::bool_: return CloudRecordFieldValue::bool_(carried.get<bool>());
    case Kind::data: return CloudRecordFieldValue::data(carried.get<Bytes>());
    case Kind::date: return CloudRecordFieldValue::date(carried.get<Date>());
    case Kind::null:
    case Kind::assetFile: break;
  }
  // Not reached: null returned above, and the table cannot yield assetFile.
  return CloudRecordFieldValue::null();
}

}  // namespace kestrova
