#include "platform/json/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json/JsonError.h"

namespace kestrova {
namespace {

class Writer {
 public:
  explicit Writer(const JsonFormat& format) : format_(format) {}

  void value(const JsonValue& value, int depth) {
    switch (value.type()) {
      case JsonValue::Type::null: out_ += "null"; break;
      case JsonValue::Type::boolean: out_ += value.asBool() ? "true" : "false"; break;
      case JsonValue::Type::integer: integer(value.asInteger()); break;
      case JsonValue::Type::unsignedInteger: integer(value.asUnsigned()); break;
      case JsonValue::Type::number: number(value.asNumber()); break;
      case JsonValue::Type::string: string(value.asString()); break;
      case JsonValue::Type::array: array(value.asArray(), depth); break;
      case JsonValue::Type::object: object(value.asObject(), depth); break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  template <class Integer>
  void integer(Integer number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
  }

  void number(double number) {
    if (!std::isfinite(number)) {
      throw JsonError(JsonError::Kind::invalidValue, "", "Unable to encode a non-finite number in JSON.");
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    out_ += text;
    if (format_.fractionOnIntegralDoubles && text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '/':
          if (format_.escapeSlashes) out_ += '\\';
          out_ += '/';
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 15];
            out_ += kHex[c & 15];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void array(const JsonValue::Array& elements, int depth) {
    out_ += '[';
    bool first = true;
    for (const auto& element : elements) {
      if (!first) out_ += ',';
      first = false;
      if (format_.pretty) newline(depth + 1);
      value(element, depth + 1);
    }
    if (format_.pretty && !elements.empty()) newline(depth);
    out_ += ']';
  }

  void object(const JsonValue::Object& members, int depth) {
    std::vector<const JsonMember*> ordered;
    ordered.reserve(members.size());
    for (const auto& member : members) ordered.push_back(&member);
    if (format_.sortedKeys) {
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const JsonMember* left, const JsonMember* right) { return left->key < right->key; });
    }
    out_ += '{';
    bool first = true;
    for (const JsonMember* member : ordered) {
      if (!first) out_ += ',';
      first = false;
      if (format_.pretty) newline(depth + 1);
      string(member->key);
      out_ += format_.pretty ? " : " : ":";
      value(member->value, depth + 1);
    }
    if (format_.pretty && !members.empty()) newline(depth);
    out_ += '}';
  }

  const JsonFormat& format_;
  std::string out_;
};

}  // namespace

std::string JsonWriter::write(const JsonValue& value, const JsonFormat& format) {
  Writer writer(format);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace kestrova
