#include "phone/lan/DirectLanResponseDiagnostics.h"

#include <cstdio>

#include "platform/json/JsonError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Characters are code points 0..0xFF, carried one to a char32_t so that body bytes above 0x7F are
// never mistaken for UTF-8.
using Latin1 = std::u32string;

bool isBlank(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0; }

bool isTokenCharacter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'+' ||
         c == U'/' || c == U'_' || c == U'=' || c == U'-';
}

bool startsWithBearer(const Latin1& text, std::size_t at) {
  static constexpr std::u32string_view word = U"bearer";
  if (text.size() - at < word.size()) return false;
  for (std::size_t index = 0; index < word.size(); ++index) {
    char32_t c = text[at + index];
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    if (c != word[index]) return false;
  }
  return true;
}

Latin1 redactedBearers(const Latin1& text) {
  Latin1 out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (startsWithBearer(text, at)) {
      std::size_t blanksEnd = at + 6;
      while (blanksEnd < text.size() && isBlank(text[blanksEnd])) ++blanksEnd;
      std::size_t tokenEnd = blanksEnd;
      while (tokenEnd < text.size() && !isBlank(text[tokenEnd]) && text[tokenEnd] != U'"' &&
             text[tokenEnd] != U'\'' && text[tokenEnd] != U',' && text[tokenEnd] != U';') {
        ++tokenEnd;
      }
      if (blanksEnd > at + 6 && tokenEnd > blanksEnd) {
        out += U"Bearer <redacted>";
        at = tokenEnd;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

Latin1 redactedLongRuns(const Latin1& text) {
  Latin1 out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t runEnd = at;
    while (runEnd < text.size() && isTokenCharacter(text[runEnd])) ++runEnd;
    if (runEnd - at >= 24) {
      out += U"<redacted>";
    } else {
      out.append(text, at, runEnd - at);
    }
    if (runEnd < text.size()) out += text[runEnd];
    at = runEnd + 1;
  }
  return out;
}

Latin1 redacted(const Latin1& text) { return redactedLongRuns(redactedBearers(text)); }

Latin1 latin1Of(std::string_view utf8) {
  Latin1 text;
  for (const char32_t scalar : UnicodeText::scalars(utf8)) text += scalar;
  return text;
}

// Every character of an escaped excerpt is printable ASCII; a redacted text may hold higher ones.
std::string utf8Of(const Latin1& text) {
  std::string out;
  for (const char32_t c : text) UnicodeText::appendUtf8(out, c);
  return out;
}

std::string describedPath(const std::string& codingPath) {
  if (codingPath.empty()) return "<root>";
  std::string path;
  for (std::size_t index = 0; index < codingPath.size(); ++index) {
    // Array positions stand as their own elements: "items.[3].kind".
    if (codingPath[index] == '[' && index > 0 && codingPath[index - 1] != '.') path += '.';
    path += codingPath[index];
  }
  return path;
}

}  // namespace

std::string DirectLanResponseDiagnostics::summary() const {
  std::string text = "HTTP " + std::to_string(statusCode);
  text += ", " + (contentType ? *contentType : std::string("no Content-Type"));
  text += ", " + (contentLength ? "Content-Length " + *contentLength : std::string("no Content-Length"));
  text += ", received " + std::to_string(receivedBytes) + " bytes";
  if (decodedBytes) text += ", decoded " + std::to_string(*decodedBytes) + " bytes";
  return text;
}

std::string DirectLanResponseDiagnostics::redactingTokenPatterns(std::string_view text) {
  return utf8Of(redacted(latin1Of(text)));
}

std::string DirectLanResponseDiagnostics::escapedBodyPrefix(ByteView body) {
  Latin1 excerpt;
  for (const std::uint8_t byte : body.first(std::min(body.size(), bodyPrefixByteCount))) excerpt += char32_t{byte};
  Latin1 escaped;
  for (const char32_t c : redacted(excerpt)) {
    switch (c) {
      case U'\t': escaped += U"\\t"; break;
      case U'\n': escaped += U"\\n"; break;
      case U'\r': escaped += U"\\r"; break;
      case U'\\': escaped += U"\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          escaped += c;
        } else {
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(c & 0xFF));
          for (const char* p = code; *p != '\0'; ++p) escaped += static_cast<char32_t>(*p);
        }
    }
  }
  return utf8Of(redacted(escaped));
}

std::string DirectLanResponseDiagnostics::decodeErrorDescription(const std::exception& error) {
  const auto* json = dynamic_cast<const JsonError*>(&error);
  if (json == nullptr) return error.what();
  const std::string at = " at " + describedPath(json->codingPath()) + ": " + json->description();
  switch (json->kind()) {
    case JsonError::Kind::typeMismatch: return "type mismatch" + at;
    case JsonError::Kind::valueNotFound: return "missing value" + at;
    case JsonError::Kind::keyNotFound: return "missing key" + at;
    case JsonError::Kind::dataCorrupted: return "data corrupted" + at;
    case JsonError::Kind::invalidValue: break;
  }
  return error.what();
}

JsonValue encodeJson(const DirectLanResponseDiagnostics& diagnostics, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", diagnostics.path)
      .add("statusCode", diagnostics.statusCode)
      .addIfPresent("contentType", diagnostics.contentType)
      .addIfPresent("contentLength", diagnostics.contentLength)
      .add("receivedBytes", diagnostics.receivedBytes)
      .addIfPresent("decodedBytes", diagnostics.decodedBytes)
      .add("bodyPrefix", diagnostics.bodyPrefix)
      .addIfPresent("decodeError", diagnostics.decodeError)
      .build();
}

DirectLanResponseDiagnostics decodeJson(const JsonReader& reader, JsonTag<DirectLanResponseDiagnostics>) {
  return {reader.decode<std::string>("path"),
          reader.decode<std::int64_t>("statusCode"),
          reader.decodeIfPresent<std::string>("contentType"),
          reader.decodeIfPresent<std::string>("contentLength"),
          reader.decode<std::int64_t>("receivedBytes"),
          reader.decodeIfPresent<std::int64_t>("decodedBytes"),
          reader.decode<std::string>("bodyPrefix"),
          reader.decodeIfPresent<std::string>("decodeError")};
}

}  // namespace kestrova
