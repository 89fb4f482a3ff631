#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrova {

// Walks one JSON document front to back in 64 KiB chunks, so a legacy file of any size is read in
// bounded memory and without a tree. It only finds where values end: a value the caller keeps is
// copied out raw (at most 4 MiB of it) and checked later by a real JSON decoder; a value it skips
// is not checked at all and costs no memory beyond the chunk.
//
// Whitespace is exactly space, tab, line feed and carriage return (a form feed or a byte-order
// mark is not). Scalars run to the next whitespace byte, ",", "]" or "}" and are not validated.
// Member names are not checked for uniqueness.
//
// Every error names the file: LegacySnapshotImportError malformed or valueTooLarge with
// fileToken(); a failing read throws the reader's own error unchanged. After any error the
// stream stays where it stopped and must not be used again. One owner, one thread.
class LegacyJSONStream {
 public:
  static constexpr std::size_t chunkSize = 65536;
  static constexpr std::size_t maxValueBytes = 4194304;

  // Fills `into` with up to `capacity` bytes and answers how many; 0 means the end of the input.
  // Throws on a read error.
  using ReadFunction = std::function<std::size_t(char* into, std::size_t capacity)>;

  LegacyJSONStream(ReadFunction read, std::string fileToken);
  // Reads the file at `file`, closing it when the stream is destroyed. Throws std::system_error
  // when it cannot be opened or read.
  static LegacyJSONStream open(const std::filesystem::path& file, std::string fileToken);

  const std::string& fileToken() const { return fileToken_; }

  // The next unread byte, not consumed; nothing at the end of the input. Once the input has ended
  // the source is never asked again.
  std::optional<unsigned char> peek();
  // Consumes the byte peek() just answered.
  void consume() { ++position_; }
  void skipWhitespace();

  // Skips whitespace, then consumes one byte, which must be `required`: malformed otherwise (the
  // wrong byte is consumed too) or at the end of the input.
  void take(char required);
  // Skips whitespace and consumes `closing` when it is next: true then, false otherwise.
  bool takeIf(char closing);
  // Skips whitespace and answers whether the input ends there.
  bool atEndOfInput();

  // Reads the next value, which must be a string (whitespace before it is skipped), and returns
  // its text: JSON escapes resolved; without escapes the raw bytes with every ill-formed UTF-8
  // sequence replaced by U+FFFD. The quoted token counts against the 4 MiB limit.
  std::string readString();

  // Consumes the next value; the caller has skipped whitespace before it. With `store`, appends
  // its raw bytes to `target` and throws valueTooLarge once more than 4 MiB were appended (what
  // was appended stays; discard it). Brackets of either kind nest alike, so mismatched pairs are
  // not noticed here.
  void copy(std::string& target, bool store);

  // Walks the members of the next value, which must be an object, calling `body` with each member
  // name after its ":". The body must consume the member's value whole. Nothing after the closing
  // brace is read.
  void readObject(const std::function<void(const std::string& name)>& body);

  // The error for input that is not what the caller expects, naming this stream's file.
  [[noreturn]] void fail() const;

 private:
  bool refill();

  ReadFunction read_;
  std::string fileToken_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool atEnd_ = false;
};

}  // namespace kestrova
