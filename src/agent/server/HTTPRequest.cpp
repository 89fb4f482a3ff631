/*
 * Turns the text of a request head into an HTTPRequest and answers questions about its framing and
 * body. parse() cuts the head into lines, fills method, paths and query from the first and the
 * header map from the rest, and records doubts in flags instead of stopping. The length and header
 * queries then read that map, so they depend on parse() having stored names in lower case. The
 * body hash is separate: it works on the body field and keeps its result in a mutable memo.
 */
#include "agent/server/HTTPRequest.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

bool isTrimmed(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\v' || byte == '\f';
}

// Gives a view into the same storage, so it must not outlive the text it was cut from. Text made
// of blanks only comes out empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on a
// locale.
std::string lowerCased(std::string_view text) {
  std::string lower(text);
  for (auto& byte : lower) {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return lower;
}

// The value 0..15 of a hex digit in either case, or -1, which callers must test before combining
// digits.
int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// "+" as space, then %XX escapes; the text as sent when an escape is malformed or the result is
// not UTF-8.
std::string decodedQueryComponent(std::string_view sent) {
  std::string spaced(sent);
  for (auto& byte : spaced) {
    // Plus signs go first, so that an escaped one survives: "a%2Bb+c" becomes "a+b c".
    if (byte == '+') byte = ' ';
  }
  std::string decoded;
  decoded.reserve(spaced.size());
  for (std::size_t index = 0; index < spaced.size(); ++index) {
    if (spaced[index] != '%') {
      decoded.push_back(spaced[index]);
      continue;
    }
    // Both digits must lie inside the text: for "%4" the size is 2 and 0 + 2 reaches it, so the
    // text goes back as sent.
    if (index + 2 >= spaced.size()) return std::string(sent);
    const int high = hexValue(spaced[index + 1]);
    const int low = hexValue(spaced[index + 2]);
    if (high < 0 || low < 0) return std::string(sent);
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own step passes the percent sign. "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    index += 2;
  }
  // Checked on the finished text, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!UnicodeText::isWellFormedUtf8(decoded)) return std::string(sent);
  return decoded;
}

// RFC 9110 token characters: what a method and a header name are made of.
bool isTokenCharacter(char byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(byte) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// method SP request-target SP HTTP-version, one space each, for HTTP/1.x only.
bool isWellFormedRequestLine(std::string_view line) {
  const auto firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  // Two spaces in a row leave an empty target, which fails below. A third space ends up in the
  // version and breaks its length of 8.
  const auto secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;
  const auto method = line.substr(0, firstSpace);
  const auto target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const auto version = line.substr(secondSpace + 1);
  const bool targetVisible = !target.empty() && std::all_of(target.begin(), target.end(), [](char byte) {
    // The cast makes bytes from 0x80 up compare as large values, so they pass; a signed char would
    // fail them as negative.
    return static_cast<unsigned char>(byte) > 0x20 && byte != 0x7f;
  });
  return isToken(method) && targetVisible && version.size() == 8 && version.starts_with("HTTP/1.") &&
         version[7] >= '0' && version[7] <= '9';
}

}  // namespace

HTTPRequest HTTPRequest::parse(std::string_view head) {
  // The lines are views into `head`; what the request keeps is copied into strings below.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      // The last line has no CR LF after it. This push also runs for an empty head, so
      // lines.front() below has an element.
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  HTTPRequest request;
  std::vector<std::string_view> words;
  const std::string_view requestLine = lines.front();
  request.malformed = !isWellFormedRequestLine(requestLine);
  // Splits leniently whatever the strict check said: runs of spaces are skipped, and words after
  // the second are ignored.
  for (std::size_t index = 0; index < requestLine.size();) {
    const auto end = std::min(requestLine.find(' ', index), requestLine.size());
    if (end > index) words.push_back(requestLine.substr(index, end - index));
    index = end + 1;
  }
  if (words.size() >= 2) {
    request.method = std::string(words[0]);
    request.rawPath = std::string(words[1]);
    const auto question = request.rawPath.find('?');
    // Without a question mark this is substr(0, npos), the whole of rawPath.
    request.path = request.rawPath.substr(0, question);
    if (question != std::string::npos) {
      request.queryParameters = parseQueryParameters(std::string_view(request.rawPath).substr(question + 1));
    }
  }

  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto line = lines[index];
    const auto colon = line.find(':');
    // The name is tested before trimming, so "Host : x" is marked malformed, yet still stored
    // under "host".
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) request.malformed = true;
    // A lone CR or LF ends a line for some readers and not for others, a NUL ends a text for some,
    // and no other control byte but tab (nor DEL) has a meaning in a field: one is never passed on.
    if (std::any_of(line.begin(), line.end(), [](char byte) {
          const auto code = static_cast<unsigned char>(byte);
          return (code < 0x20 && byte != '\t') || code == 0x7f;
        })) {
      request.malformed = true;
    }
    if (colon == std::string_view::npos) continue;
    auto name = lowerCased(trimmed(line.substr(0, colon)));
    std::string value(trimmed(line.substr(colon + 1)));
    // Compared as text, so "5" and "05" differ although the numbers agree. Once set, the flag
    // stays set even if a later line repeats the value before it.
    if (name == "content-length") {
      const auto earlier = request.headers.find(name);
      if (earlier != request.headers.end() && earlier->second != value) request.contentLengthsDiffer = true;
    }
    request.headers[std::move(name)] = std::move(value);
  }
  return request;
}

std::map<std::string, std::string> HTTPRequest::parseQueryParameters(std::string_view query) {
  std::map<std::string, std::string> parameters;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto piece = query.substr(start, end - start);
    // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c".
    const auto equals = piece.find('=');
    const auto key = piece.substr(0, equals);
    const auto value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (!key.empty()) parameters[decodedQueryComponent(key)] = decodedQueryComponent(value);
    if (end >= query.size()) break;
    start = end + 1;
  }
  return parameters;
}

std::optional<std::int64_t> HTTPRequest::declaredContentLength() const {
  if (contentLengthsDiffer) return std::nullopt;
  const auto* value = header("content-length");
  if (value == nullptr) return 0;
  const std::string_view digits = *value;
  // This test must come before from_chars, which would accept a leading minus sign.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char byte) { return byte >= '0' && byte <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t length = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Digits alone can still overflow: 9223372036854775808 is one past the largest value and gives
  // nothing.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return length;
}

std::int64_t HTTPRequest::contentLength() const { return declaredContentLength().value_or(-1); }

bool HTTPRequest::hasTransferCoding() const { return header("transfer-encoding") != nullptr; }

const std::string* HTTPRequest::header(std::string_view lowerCaseName) const {
  // The lookup is exact, so a name passed with capitals finds nothing. The pointer returned refers
  // into `headers` and lasts only as long as that entry.
  const auto found = headers.find(std::string(lowerCaseName));
  return found == headers.end() ? nullptr : &found->second;
}

bool HTTPRequest::expectsContinue() const {
  const auto* expect = header("expect");
  return expect != nullptr && UnicodeText::lowercased(*expect) == "100-continue";
}

const std::string& HTTPRequest::bodySHA256Hex() const {
  // The memo belongs to a body by address and size, not by content. A memo filled in beforehand,
  // with `pending` set, is kept if both match.
  if (!bodyDigestMemo || bodyDigestMemo->data != body.data() || bodyDigestMemo->size != body.size()) {
    bodyDigestMemo = BodyDigestMemo{body.data(), body.size(), Hex::encode(Sha256::hash(ByteView(body))), {}};
  }
  if (bodyDigestMemo->pending) {
    bodyDigestMemo->lowerHex = bodyDigestMemo->pending();
    // Cleared only after the call returned, so if waiting throws, the memo still counts as
    // pending.
    bodyDigestMemo->pending = nullptr;
  }
  return bodyDigestMemo->lowerHex;
}

}  // namespace kestrova
