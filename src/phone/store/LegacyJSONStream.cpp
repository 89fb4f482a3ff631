/*
 * Reads a JSON document in chunks and hands out its values one at a time, so a large file need not
 * fit in memory. All methods share one buffer and one read position, and refill() replaces the
 * buffer once it is used up. readObject() walks the names and leaves each value to its callback,
 * which takes it with copy(), readString() or take(). copy() finds only where a value ends;
 * interpreting the text is left to whoever parses it. Bad structure is reported through fail()
 * with the file's token.
 */
#include "phone/store/LegacyJSONStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "phone/store/LegacySnapshotImportError.h"
#include "platform/files/FileDescriptor.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonParser.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

constexpr unsigned char quotationMark = '"';
constexpr unsigned char backslash = '\\';

bool isWhitespace(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

bool isScalarDelimiter(unsigned char byte) { return isWhitespace(byte) || byte == ',' || byte == ']' || byte == '}'; }

}  // namespace

LegacyJSONStream::LegacyJSONStream(ReadFunction read, std::string fileToken)
    : read_(std::move(read)), fileToken_(std::move(fileToken)) {}

LegacyJSONStream LegacyJSONStream::open(const std::filesystem::path& file, std::string fileToken) {
  // Shared ownership keeps the lambda copyable and the descriptor alive for as long as some copy
  // of the read function exists.
  auto descriptor = std::make_shared<FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!descriptor->valid()) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  auto read = [descriptor, file](char* into, std::size_t capacity) -> std::size_t {
    for (;;) {
      const ssize_t count = ::read(descriptor->get(), into, capacity);
      if (count >= 0) return static_cast<std::size_t>(count);
      // A read interrupted by a signal is tried again; a count of 0 is passed on and means the end
      // of the file.
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + file.string());
    }
  };
  return LegacyJSONStream(std::move(read), std::move(fileToken));
}

void LegacyJSONStream::fail() const { throw LegacySnapshotImportError::malformed(fileToken_); }

// Call only when the buffer is used up, since unread bytes would be lost. Once the end has been
// seen, the read function is not called again.
bool LegacyJSONStream::refill() {
  if (atEnd_) return false;
  // A fresh string each time: the old chunk is dropped, never kept in front of the new one.
  std::string chunk(chunkSize, '\0');
  const std::size_t count = read_(chunk.data(), chunk.size());
  if (count == 0) {
    atEnd_ = true;
    return false;
  }
  chunk.resize(count);
  buffer_ = std::move(chunk);
  position_ = 0;
  return true;
}

// Looks at the next byte without consuming it, loading a chunk if needed; nullopt means the end of
// the input.
std::optional<unsigned char> LegacyJSONStream::peek() {
  if (position_ < buffer_.size() || refill()) return static_cast<unsigned char>(buffer_[position_]);
  return std::nullopt;
}

void LegacyJSONStream::skipWhitespace() {
  for (;;) {
    while (position_ < buffer_.size()) {
      if (!isWhitespace(static_cast<unsigned char>(buffer_[position_]))) return;
      ++position_;
    }
    if (!refill()) return;
  }
}

void LegacyJSONStream::take(char required) {
  skipWhitespace();
  const auto byte = peek();
  if (!byte) fail();
  consume();
  if (*byte != static_cast<unsigned char>(required)) fail();
}

// At the end of the input this returns false rather than failing, which leaves the failure to the
// caller's next read.
bool LegacyJSONStream::takeIf(char closing) {
  skipWhitespace();
  if (peek() != static_cast<unsigned char>(closing)) return false;
  consume();
  return true;
}

bool LegacyJSONStream::atEndOfInput() {
  skipWhitespace();
  return !peek();
}

// Must be called on the value's first byte: leading whitespace would be taken for an empty scalar
// and fail. With store false the value is passed over, target stays unchanged and no size limit
// applies.
void LegacyJSONStream::copy(std::string& target, bool store) {
  const auto first = peek();
  if (!first) fail();
  enum class Shape { string, container, scalar };
  const Shape shape = *first == quotationMark            ? Shape::string
                      : (*first == '{' || *first == '[') ? Shape::container
                                                         : Shape::scalar;
  // The limit is measured from here, so text already in target, such as earlier items of a batch,
  // does not count towards this value.
  const std::size_t start = target.size();
  bool opened = false;  // a string's opening quotation mark is behind
  bool inString = false;
  bool escaped = false;
  std::size_t depth = 0;
  std::size_t scalarBytes = 0;

  // The bytes are judged one at a time but appended a chunk's run at a time; the limit is checked
  // after each run, so a value above it always throws and one within it never does.
  for (;;) {
    if (position_ >= buffer_.size() && !refill()) {
      // The end of the input may finish a scalar, but it cuts a string or a container short.
      if (shape != Shape::scalar) fail();
      break;
    }
    const std::size_t runStart = position_;
    std::size_t index = position_;
    bool ended = false;
    for (; index < buffer_.size() && !ended; ++index) {
      const auto byte = static_cast<unsigned char>(buffer_[index]);
      switch (shape) {
        case Shape::string:
          if (!opened) {
            opened = true;
          } else if (escaped) {
            escaped = false;
          } else if (byte == backslash) {
            escaped = true;
          } else if (byte == quotationMark) {
            ended = true;
          }
          break;
        case Shape::container:
          // Brackets inside strings must not change the depth, and an escaped quotation mark must
          // not end the string.
          if (inString) {
            if (escaped) {
              escaped = false;
            } else if (byte == backslash) {
              escaped = true;
            } else if (byte == quotationMark) {
              inString = false;
            }
          } else if (byte == quotationMark) {
            inString = true;
          } else if (byte == '{' || byte == '[') {
            ++depth;
          } else if (byte == '}' || byte == ']') {
            // The first byte was an opening bracket, so depth is at least 1 here. For [[1],2] it
            // goes 1, 2, 1, 0 and the value ends at the last bracket.
            ended = --depth == 0;
          }
          break;
        case Shape::scalar:
          if (isScalarDelimiter(byte)) {
            ended = true;
            // The loop still increments once after ended is set, so this lands back on the
            // delimiter. At index 0 the unsigned value wraps and the increment brings it back to
            // 0.
            --index;  // the delimiter is not part of the value
          } else {
            ++scalarBytes;
          }
          break;
      }
    }
    if (store) {
      target.append(buffer_, runStart, index - runStart);
      if (target.size() - start > maxValueBytes) throw LegacySnapshotImportError::valueTooLarge(fileToken_);
    }
    position_ = index;
    if (ended) break;
  }
  // Catches a delimiter where a value is due, such as the closing bracket after the comma in [1,].
  if (shape == Shape::scalar && scalarBytes == 0) fail();
}

std::string LegacyJSONStream::readString() {
  skipWhitespace();
  if (peek() != quotationMark) fail();
  std::string token;
  copy(token, true);
  // Without a backslash there is nothing to unescape, so cutting off the two quotation marks is
  // enough. Otherwise the token is parsed as a one-element array to resolve its escapes.
  if (token.find('\\') == std::string::npos) {
    return UnicodeText::wellFormedUtf8(std::string_view(token).substr(1, token.size() - 2));
  }
  try {
    const JsonValue list = JsonParser::parse("[" + token + "]");
    const auto& elements = list.asArray();
    if (elements.empty() || elements.front().type() != JsonValue::Type::string) fail();
    return elements.front().asString();
  } catch (const JsonError&) {
    fail();
  }
}

// The callback must consume exactly the value that follows the name, or the separator check fails.
// A repeated name calls it again, and a comma before the closing brace fails because another name
// is expected.
void LegacyJSONStream::readObject(const std::function<void(const std::string& name)>& body) {
  take('{');
  if (takeIf('}')) return;
  for (;;) {
    const std::string name = readString();
    take(':');
    body(name);
    skipWhitespace();
    const auto separator = peek();
    if (!separator) fail();
    consume();
    if (*separator == '}') return;
    if (*separator != ',') fail();
  }
}

}  // namespace kestrova
