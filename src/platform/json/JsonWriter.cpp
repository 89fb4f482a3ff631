#include "platform/json/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/json/JsonError.h"

namespace kestrova {
namespace {

class Writer {
 public:
  Writer(std::string& out, const JsonFormat& format) : format_(format), out_(out) {}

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

  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.reserve(out_.size() + text.size() + 2);
    out_ += '"';
    size_t runStart = 0;
    for (size_t index = 0; index < text.size(); ++index) {
      // Long runs without a character to escape (base64 payloads) are passed a word at a time.
      while (text.size() - index >= 8 && !wordNeedsEscape(text.data() + index, format_.escapeSlashes)) index += 8;
      if (index == text.size()) break;
      const char c = text[index];
      if (!needsEscape(c, format_.escapeSlashes)) continue;
      // Characters that need no escape are copied a run at a time.
      out_.append(text.data() + runStart, index - runStart);
      runStart = index + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '/': out_ += "\\/"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[(c >> 4) & 15];
          out_ += kHex[c & 15];
      }
    }
    out_.append(text.data() + runStart, text.size() - runStart);
    out_ += '"';
  }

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
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    // Shortest form may pick an exponent for whole numbers (737000000 -> "7.37e+08"); numbers of
    // ordinary size are written in plain digits instead, as readers of dates and sizes expect.
    const double magnitude = std::fabs(number);
    if (std::string_view(buffer, result.ptr).find('e') != std::string_view::npos && magnitude >= 1e-6 &&
        magnitude < 1e21) {
      result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    }
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    out_ += text;
    if (format_.fractionOnIntegralDoubles && text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  // Whether any of the eight bytes at `at` needs an escape.
  static bool wordNeedsEscape(const char* at, bool escapeSlashes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    // Bytes of 0x80 and above never need an escape; below 0x20 always does.
    const std::uint64_t below0x20 = (word - kOnes * 0x20) & ~word & kHighs;
    std::uint64_t found = below0x20 | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'));
    if (escapeSlashes) found |= hasZero(word ^ (kOnes * '/'));
    return found != 0;
  }

  static bool needsEscape(char c, bool escapeSlashes) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || (escapeSlashes && c == '/');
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
      // Members sit in one vector, so comparing addresses keeps repeated keys in document order.
      std::sort(ordered.begin(), ordered.end(), [](const JsonMember* left, const JsonMember* right) {
        const int order = left->key.compare(right->key);
        return order != 0 ? order < 0 : left < right;
      });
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
  std::string& out_;
};

// The compact text's size, about: exact for strings without escapes, a guess for numbers. Lets the
// writer allocate once for a document that carries a large payload, instead of copying the payload
// each time the text outgrows its buffer.
std::size_t compactSizeHint(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::string: return value.asString().size() + 2;
    case JsonValue::Type::array: {
      std::size_t size = 2;
      for (const auto& element : value.asArray()) size += compactSizeHint(element) + 1;
      return size;
    }
    case JsonValue::Type::object: {
      std::size_t size = 2;
      for (const auto& member : value.asObject()) size += member.key.size() + 4 + compactSizeHint(member.value);
      return size;
    }
    default: return 24;
  }
}

}  // namespace

std::string JsonWriter::write(const JsonValue& value, const JsonFormat& format) {
  std::string out;
  out.reserve(compactSizeHint(value));
  append(out, value, format, 0);
  return out;
}

void JsonWriter::append(std::string& out, const JsonValue& value, const JsonFormat& format, int depth) {
  Writer(out, format).value(value, depth);
}

void JsonWriter::appendString(std::string& out, std::string_view text, const JsonFormat& format) {
  Writer(out, format).string(text);
}

}  // namespace kestrova
