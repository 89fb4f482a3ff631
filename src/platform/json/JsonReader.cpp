/*
 * Turns typed reads over a parsed JSON tree into values, or into a JsonError that names the place
 * of the failure. A reader pairs the root of the tree with a current node, and stepping to a
 * member or element moves only the current node. The decoders in the second half check the node's
 * type, then take its value or build on a simpler decoder. Failures go through fail(), which has
 * codingPath() search the tree from the root. A missing key is the exception: it has no node to
 * search for, so operator[] puts its path together itself.
 */
#include "platform/json/JsonReader.h"

#include "platform/encoding/Base64.h"

namespace kestrova {

namespace {

// Depth-first search for `target` inside `node`; on the way back out each level adds its step, so
// `steps` ends up innermost first.
bool findPath(const JsonValue& node, const JsonValue* target, std::vector<std::string>& steps) {
  // Nodes are matched by address, not by content, so two equal values in one document still get
  // different paths. A pointer to a copy of a node would never match, and the path would shrink to
  // the base path alone.
  if (&node == target) return true;
  if (node.type() == JsonValue::Type::array) {
    const auto& elements = node.asArray();
    for (size_t index = 0; index < elements.size(); ++index) {
      if (findPath(elements[index], target, steps)) {
        steps.push_back("[" + std::to_string(index) + "]");
        return true;
      }
    }
  } else if (node.type() == JsonValue::Type::object) {
    for (const auto& member : node.asObject()) {
      if (findPath(member.value, target, steps)) {
        steps.push_back(member.key);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string JsonReader::codingPath() const {
  std::vector<std::string> steps;
  findPath(*root_, value_, steps);
  std::string path(basePath_);
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    // A dot precedes a key but not an index, and nothing precedes the first step of an empty path:
    // steps "[2]", "tags" are read backwards and give "tags[2]". The empty() test has to come
    // first, because front() on an empty key is undefined.
    if (!path.empty() && (step->empty() || step->front() != '[')) path += '.';
    path += *step;
  }
  return path;
}

void JsonReader::fail(JsonError::Kind kind, std::string description) const {
  throw JsonError(kind, codingPath(), std::move(description));
}

void JsonReader::expect(JsonValue::Type type, const char* expected) const {
  const JsonValue::Type actual = value_->type();
  // Matching comes before the null test, so expecting null on a null value passes. Returning at
  // all means the type matched, which is what lets callers use the as...() accessor straight
  // afterwards.
  if (actual == type) return;
  if (actual == JsonValue::Type::null) {
    fail(JsonError::Kind::valueNotFound, std::string("Expected ") + expected + " but found null instead.");
  }
  fail(JsonError::Kind::typeMismatch,
       std::string("Expected ") + expected + " but found " + JsonValue::describe(actual) + " instead.");
}

JsonReader JsonReader::operator[](std::string_view key) const {
  expect(JsonValue::Type::object, "an object");
  const auto& members = value_->asObject();
  // The last member wins when a document repeats a key; the path points at the document's own key.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // A null member is returned like any other and left for the decoder to refuse, whereas
    // member() treats it as absent.
    if (it->key == key) return child(it->value);
  }
  // fail() would name only the enclosing object, so the key is appended here: a missing "id" under
  // "user" is reported as "user.id", and at the top level as "id".
  const std::string path = codingPath();
  throw JsonError(JsonError::Kind::keyNotFound, path.empty() ? std::string(key) : path + "." + std::string(key),
                  "No value associated with key \"" + std::string(key) + "\".");
}

std::optional<JsonReader> JsonReader::member(std::string_view key) const {
  expect(JsonValue::Type::object, "an object");
  const auto& members = value_->asObject();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) {
      if (it->value.isNull()) return std::nullopt;
      return child(it->value);
    }
  }
  return std::nullopt;
}

bool JsonReader::contains(std::string_view key) const {
  expect(JsonValue::Type::object, "an object");
  return value_->find(key) != nullptr;
}

std::vector<std::pair<std::string_view, JsonReader>> JsonReader::members() const {
  expect(JsonValue::Type::object, "an object");
  std::vector<std::pair<std::string_view, JsonReader>> out;
  out.reserve(value_->asObject().size());
  // A repeated key is listed once per occurrence, unlike a lookup by key, which sees only the last
  // one.
  for (const auto& member : value_->asObject()) {
    out.emplace_back(member.key, child(member.value));
  }
  return out;
}

std::vector<JsonReader> JsonReader::elements() const {
  expect(JsonValue::Type::array, "an array");
  std::vector<JsonReader> out;
  const auto& array = value_->asArray();
  out.reserve(array.size());
  for (const auto& element : array) out.push_back(child(element));
  return out;
}

std::string decodeJson(const JsonReader& reader, JsonTag<std::string>) {
  reader.expect(JsonValue::Type::string, "a string");
  return reader.value().asString();
}

bool decodeJson(const JsonReader& reader, JsonTag<bool>) {
  reader.expect(JsonValue::Type::boolean, "a boolean");
  return reader.value().asBool();
}

double decodeJson(const JsonReader& reader, JsonTag<double>) {
  const JsonValue& value = reader.value();
  switch (value.type()) {
    case JsonValue::Type::number: return value.asNumber();
    // Integers are accepted as doubles too, but beyond 2^53 the conversion may round.
    case JsonValue::Type::integer: return static_cast<double>(value.asInteger());
    case JsonValue::Type::unsignedInteger: return static_cast<double>(value.asUnsigned());
    // With number handled above, expect() cannot match here and so throws; the return after the
    // switch is never reached.
    default: reader.expect(JsonValue::Type::number, "a number");
  }
  return 0;
}

std::int64_t decodeJsonInteger(const JsonReader& reader, std::int64_t minimum, std::int64_t maximum) {
  const JsonValue& value = reader.value();
  if (value.type() == JsonValue::Type::integer) {
    const std::int64_t number = value.asInteger();
    // The bounds come from the target type: 300 read as a signed 8-bit integer fails against -128
    // to 127.
    if (number >= minimum && number <= maximum) return number;
    reader.corrupted("Parsed JSON number <" + std::to_string(number) + "> does not fit the expected integer type.");
  }
  // Refused whatever its value, so a number gets to the range check above only when the tree holds
  // it as integer.
  if (value.type() == JsonValue::Type::unsignedInteger) {
    reader.corrupted("Parsed JSON number <" + std::to_string(value.asUnsigned()) +
                     "> does not fit the expected integer type.");
  }
  if (value.type() == JsonValue::Type::number) reader.fail(JsonError::Kind::typeMismatch, "Expected an integer but found a number with a fraction or exponent instead.");
  reader.expect(JsonValue::Type::integer, "an integer");
  return 0;
}

std::uint64_t decodeJsonUnsigned(const JsonReader& reader) {
  const JsonValue& value = reader.value();
  if (value.type() == JsonValue::Type::unsignedInteger) return value.asUnsigned();
  if (value.type() == JsonValue::Type::integer && value.asInteger() >= 0) {
    return static_cast<std::uint64_t>(value.asInteger());
  }
  // Only failures get this far, and the call is made for its errors: -1 is refused against the
  // minimum of 0, while null, text or 1.5 get their type error.
  return static_cast<std::uint64_t>(decodeJsonInteger(reader, 0, std::numeric_limits<std::int64_t>::max()));
}

Date decodeJson(const JsonReader& reader, JsonTag<Date>) {
  // The format decides whether a number or a string is read. The wrong JSON type fails inside
  // get(), while the right type with unusable content is reported as corrupted.
  if (reader.format().dates == JsonDateStyle::secondsSince2001) {
    const double seconds = reader.get<double>();
    const auto date = dates::fromSecondsSince2001(seconds);
    if (!date) reader.corrupted("Date is out of range.");
    return *date;
  }
  const std::string text = reader.get<std::string>();
  const auto date = dates::parseISO8601(text);
  if (!date) reader.corrupted("Expected date string to be ISO8601-formatted.");
  return *date;
}

Bytes decodeJson(const JsonReader& reader, JsonTag<Bytes>) {
  const std::string text = reader.get<std::string>();
  auto bytes = Base64::decode(text);
  if (!bytes) reader.corrupted("Encountered Data is not valid Base64.");
  // Returning the optional's content by name would copy it; the move hands the buffer over.
  return std::move(*bytes);
}

}  // namespace kestrova
