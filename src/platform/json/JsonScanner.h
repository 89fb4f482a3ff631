#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova {

// Reads one strict JSON document (RFC 8259, UTF-8; a leading UTF-8 byte order mark is skipped) and
// reports it to `Handler` as events, in document order:
//   null() boolean(bool) integer(int64) unsignedInteger(uint64) number(double) string(std::string&&)
//   startObject() key(std::string&&) endObject() startArray() endArray()
// each returning false to stop the scan. Integer tokens (no fraction, no exponent) become integer()
// when negative and within int64, unsignedInteger() when not negative and within uint64, and
// number() otherwise; a number that is not finite as a double is refused.
//
// Long strings such as base64 payloads cost one bounds check per sixteen bytes (eight without SSE2):
// the scanner looks for the bytes that need attention ('"', '\\', controls, non-ASCII) a vector or a
// machine word at a time and appends the runs between them whole. Recursion follows the nesting, so
// the handler is expected to bound the depth (by returning false from startObject and startArray).
template <class Handler>
class JsonScanner {
 public:
  JsonScanner(std::string_view text, Handler& handler)
      : next_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

  // True when the text is exactly one document and the handler accepted every event. Nothing but
  // white space may follow the document: a NUL byte is not an end, so bytes smuggled behind one
  // never pass as part of an accepted body.
  bool scan() {
    if (end_ - next_ >= 3 && std::memcmp(next_, "\xEF\xBB\xBF", 3) == 0) next_ += 3;
    skipSpace();
    if (!value()) return false;
    skipSpace();
    return next_ == end_;
  }

 private:
  bool value() {
    if (next_ == end_) return false;
    switch (*next_) {
      case '{': return object();
      case '[': return array();
      case '"': {
        std::string text;
        return string(text) && handler_.string(std::move(text));
      }
      case 't': return literal("true") && handler_.boolean(true);
      case 'f': return literal("false") && handler_.boolean(false);
      case 'n': return literal("null") && handler_.null();
      default: return number();
    }
  }

  bool object() {
    ++next_;
    if (!handler_.startObject()) return false;
    skipSpace();
    if (next_ != end_ && *next_ == '}') {
      ++next_;
      return handler_.endObject();
    }
    while (true) {
      if (next_ == end_ || *next_ != '"') return false;
      std::string name;
      if (!string(name) || !handler_.key(std::move(name))) return false;
      skipSpace();
      if (next_ == end_ || *next_ != ':') return false;
      ++next_;
      skipSpace();
      if (!value()) return false;
      skipSpace();
      if (next_ == end_) return false;
      const char separator = *next_++;
      if (separator == '}') return handler_.endObject();
      if (separator != ',') return false;
      skipSpace();
    }
  }

  bool array() {
    ++next_;
    if (!handler_.startArray()) return false;
    skipSpace();
    if (next_ != end_ && *next_ == ']') {
      ++next_;
      return handler_.endArray();
    }
    while (true) {
      if (!value()) return false;
      skipSpace();
      if (next_ == end_) return false;
      const char separator = *next_++;
      if (separator == ']') return handler_.endArray();
      if (separator != ',') return false;
      skipSpace();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - next_) < word.size() || std::memcmp(next_, word.data(), word.size()) != 0) {
      return false;
    }
    next_ += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = next_;
    const bool negative = next_ != end_ && *next_ == '-';
    if (negative) ++next_;
    if (next_ == end_ || !isDigit(*next_)) return false;
    if (*next_ == '0') {
      ++next_;
    } else {
      while (next_ != end_ && isDigit(*next_)) ++next_;
    }
    bool integral = true;
    if (next_ != end_ && *next_ == '.') {
      integral = false;
      ++next_;
      if (next_ == end_ || !isDigit(*next_)) return false;
      while (next_ != end_ && isDigit(*next_)) ++next_;
    }
    if (next_ != end_ && (*next_ == 'e' || *next_ == 'E')) {
      integral = false;
      ++next_;
      if (next_ != end_ && (*next_ == '+' || *next_ == '-')) ++next_;
      if (next_ == end_ || !isDigit(*next_)) return false;
      while (next_ != end_ && isDigit(*next_)) ++next_;
    }
    const std::string_view token(start, static_cast<std::size_t>(next_ - start));
    if (integral) {
      if (negative) {
        // The magnitude is accumulated as unsigned so that INT64_MIN itself fits.
        std::uint64_t magnitude = 0;
        if (digits(token.substr(1), magnitude) && magnitude <= std::uint64_t{1} << 63) {
          return handler_.integer(static_cast<std::int64_t>(0 - magnitude));
        }
      } else {
        std::uint64_t value = 0;
        if (digits(token, value)) return handler_.unsignedInteger(value);
      }
    }
    // from_chars reads "." as the decimal point whatever the process locale (strtod would take the
    // locale's, and stop at "." under a comma locale).
    double value = 0;
    const auto [end, failure] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (failure == std::errc::result_out_of_range && underflows(token)) return handler_.number(negative ? -0.0 : 0.0);
    if (failure != std::errc() || end != token.data() + token.size()) return false;
    return handler_.number(value);
  }

  // Whether a number token that is out of a double's range is so by being too small (it then reads
  // as zero, as a strict reader takes it) rather than too large (refused). The decimal exponent of
  // its first significant digit decides; its own exponent saturates.
  static bool underflows(std::string_view token) {
    std::int64_t position = 0;  // decimal exponent of the first significant digit, before "e"
    bool seenSignificant = false;
    bool afterPoint = false;
    std::size_t at = token.front() == '-' ? 1 : 0;
    for (; at < token.size() && token[at] != 'e' && token[at] != 'E'; ++at) {
      if (token[at] == '.') {
        afterPoint = true;
      } else if (!seenSignificant && token[at] == '0') {
        if (afterPoint) --position;
      } else if (!seenSignificant) {
        seenSignificant = true;
        if (afterPoint) --position;
      } else if (!afterPoint) {
        ++position;
      }
    }
    if (!seenSignificant) return true;
    std::int64_t exponent = 0;
    if (at < token.size()) {
      ++at;
      const bool negativeExponent = token[at] == '-';
      if (token[at] == '-' || token[at] == '+') ++at;
      for (; at < token.size(); ++at) exponent = std::min<std::int64_t>(exponent * 10 + (token[at] - '0'), 1'000'000'000);
      if (negativeExponent) exponent = -exponent;
    }
    return position + exponent < 0;
  }

  // The decimal digits of `text` as a value; false when it passes UINT64_MAX.
  static bool digits(std::string_view text, std::uint64_t& value) {
    value = 0;
    for (const char c : text) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    return true;
  }

  // Whether any of the eight bytes of `word` is a quote, a backslash, a control or not ASCII.
  static bool needsAttention(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below0x20 = (word - kOnes * 0x20) & ~word & kHighs;
    return ((word & kHighs) | below0x20 | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'))) != 0;
  }

#if defined(__SSE2__)
  // One bit per byte of the sixteen at `bytes` that is a quote, a backslash, a control or not ASCII.
  static int attentionMask(const char* bytes) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // As signed bytes those of 0x80 and above are negative: one test finds them and the controls.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(text, _mm_set1_epi8(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(text, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(special);
  }
#endif

  static bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Reads the string that starts at the opening quote under next_ and appends its value to `out`.
  bool string(std::string& out) {
    ++next_;
    while (true) {
      const char* run = next_;
#if defined(__SSE2__)
      // Sixteen bytes a step where the processor has the vectors (every x86-64 does).
      while (end_ - next_ >= 16) {
        const int attention = attentionMask(next_);
        if (attention != 0) {
          next_ += __builtin_ctz(static_cast<unsigned>(attention));
          break;
        }
        next_ += 16;
      }
#endif
      while (end_ - next_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, next_, 8);
        if (needsAttention(word)) break;
        next_ += 8;
      }
      while (next_ != end_ && plainByte(static_cast<unsigned char>(*next_))) ++next_;
      out.append(run, static_cast<std::size_t>(next_ - run));
      if (next_ == end_) return false;
      const auto c = static_cast<unsigned char>(*next_);
      if (c == '"') {
        ++next_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!multibyte(out)) return false;
      } else {
        return false;  // a control character
      }
    }
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - next_ < 4) return false;
    value = 0;
    for (int index = 0; index < 4; ++index) {
      const char c = *next_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++next_;
    if (next_ == end_) return false;
    const char c = *next_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate without its high half
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - next_ < 2 || next_[0] != '\\' || next_[1] != 'u') return false;
      next_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUTF8(out, code);
    return true;
  }

  static void appendUTF8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
  bool multibyte(std::string& out) {
    const auto lead = static_cast<unsigned char>(*next_);
    int continuation = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - next_ <= continuation) return false;
    for (int index = 1; index <= continuation; ++index) {
      const auto byte = static_cast<unsigned char>(next_[index]);
      if (byte < (index == 1 ? low : 0x80) || byte > (index == 1 ? high : 0xBF)) return false;
    }
    out.append(next_, static_cast<std::size_t>(continuation + 1));
    next_ += continuation + 1;
    return true;
  }

  void skipSpace() {
    while (next_ != end_ && (*next_ == ' ' || *next_ == '\n' || *next_ == '\r' || *next_ == '\t')) ++next_;
  }

  const char* next_;
  const char* end_;
  Handler& handler_;
};

}  // namespace kestrova
