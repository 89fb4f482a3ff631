/*
 * Reads a Content-Range value in two stages. scan walks a shrinking view of the text, and each
 * helper cuts off the piece it accepted, so the calls must follow the order of the grammar. parse
 * then turns the scanned fields into a range with plain numbers, or gives nothing.
 */
#include "phone/lan/DirectLanContentRange.h"

#include <limits>

namespace kestrova {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes one non-empty run of digits off the front of `text`. `accepted` turns false when there is
// none; the value is absent when it overflows int64.
std::optional<std::int64_t> takeDigits(std::string_view& text, bool& accepted) {
  std::size_t length = 0;
  while (length < text.size() && isDigit(text[length])) ++length;
  if (length == 0) {
    accepted = false;
    return std::nullopt;
  }
  std::optional<std::int64_t> value = 0;
  constexpr auto kMaximum = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < length && value; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. After 922337203685477580 a 7
    // still fits, since (kMaximum - 7) / 10 equals the value, while an 8 lowers the bound by one
    // and leaves the value absent.
    if (*value > (kMaximum - digit) / 10) {
      value.reset();
    } else {
      value = *value * 10 + digit;
    }
  }
  // Takes off the whole run even after an overflow, so the next literal is still found where the
  // grammar expects it.
  text.remove_prefix(length);
  return value;
}

bool takeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::optional<DirectLanContentRange::Fields> DirectLanContentRange::scan(std::string_view headerValue) {
  std::string_view rest = headerValue;
  bool accepted = takeLiteral(rest, "bytes ");
  if (!accepted) return std::nullopt;
  Fields fields;
  fields.first = takeDigits(rest, accepted);
  if (!accepted || !takeLiteral(rest, "-")) return std::nullopt;
  fields.last = takeDigits(rest, accepted);
  if (!accepted || !takeLiteral(rest, "/")) return std::nullopt;
  if (takeLiteral(rest, "*")) {
    fields.totalIsUnknown = true;
  } else {
    fields.total = takeDigits(rest, accepted);
    if (!accepted) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  return fields;
}

std::optional<DirectLanContentRange> DirectLanContentRange::parse(std::string_view headerValue) {
  const auto fields = scan(headerValue);
  // Equal positions pass, as both ends are inclusive: 5-5 is one byte.
  if (!fields || !fields->first || !fields->last || *fields->last < *fields->first) return std::nullopt;
  return DirectLanContentRange{*fields->first, *fields->last, fields->total};
}

}  // namespace kestrova
