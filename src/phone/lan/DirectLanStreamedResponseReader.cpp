/*
 * Splits one HTTP answer into head and body as its bytes come in. Bytes gather in headerBuffer_
 * until the blank line is found; then the head is parsed and handed to the handler, and whatever
 * follows is passed on as body. Whether response_ is set decides which of the two phases a piece
 * falls into. Body bytes arrive by two routes, as pieces or straight in the handler's room, and
 * both advance receivedBodyBytes_, from which the rest of the body is worked out.
 */
#include "phone/lan/DirectLanStreamedResponseReader.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

constexpr std::string_view kHeadSeparator = "\r\n\r\n";

// Tab and the Unicode space separators; line ends are not blanks here.
bool isSpaceSeparatorOrTab(char32_t scalar) {
  switch (scalar) {
    case U'\t':
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

// Walks forward once, scalar by scalar: begin stays at the first non-blank, end moves just past
// the latest one. For " a b " they finish at 1 and 4, giving "a b". Text that is empty or all
// blanks leaves begin at or above end and yields an empty string.
std::string trimmedSpaceSeparators(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = UnicodeText::scalarAt(text, offset);
    if (!isSpaceSeparatorOrTab(decoded.scalar)) {
      begin = std::min(begin, offset);
      end = offset + decoded.length;
    }
    offset += decoded.length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Decimal with one optional sign, nothing else; nothing on overflow.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  // from_chars reads a minus sign but no plus, so a leading plus comes off by hand: "+12" gives
  // 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses a number with something behind it, such as
  // "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns at least one piece, even for empty text, so the caller may use front() unchecked. The
// pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto found = text.find(separator);
    pieces.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return pieces;
    text.remove_prefix(found + separator.size());
  }
}

}  // namespace

DirectLanStreamedResponseReader::DirectLanStreamedResponseReader(std::string url, DirectLanStreamingResponseHandler& handler)
    : url_(std::move(url)), handler_(handler) {}

void DirectLanStreamedResponseReader::consume(ByteView piece) {
  if (piece.empty()) return;
  if (response_) return deliverBody(piece);
  // Only the head is kept: the separator is looked for in this piece (and across its joint with the
  // bytes kept before, which hold none), and the body bytes after it go on as a view of the piece.
  const std::string_view incoming(reinterpret_cast<const char*>(piece.data()), piece.size());
  const std::size_t kept = headerBuffer_.size();
  // At most three of the four separator bytes can lie in earlier pieces, so three from each side
  // of the joint are enough. If the kept bytes end in CR LF CR and the piece starts with LF, the
  // separator is at 0 in the joint and headEnd is 0 + 4 - 3 = 1.
  const std::size_t carried = std::min(kept, kHeadSeparator.size() - 1);
  std::string joint(reinterpret_cast<const char*>(headerBuffer_.data()) + (kept - carried), carried);
  joint.append(incoming.substr(0, kHeadSeparator.size() - 1));
  std::size_t headEnd = std::string_view::npos;  // offset in the piece just past the separator
  if (const auto spanning = joint.find(kHeadSeparator); spanning != std::string::npos) {
    headEnd = spanning + kHeadSeparator.size() - carried;
  } else if (const auto inside = incoming.find(kHeadSeparator); inside != std::string_view::npos) {
    headEnd = inside + kHeadSeparator.size();
  }
  if (headEnd == std::string_view::npos) {
    headerBuffer_.insert(headerBuffer_.end(), piece.begin(), piece.end());
    if (headerBuffer_.size() > kMaximumHeadBytes) throw DirectLanSnapshotDownloaderError::invalidResponse();
    return;
  }
  // The separator is stored too, since parseHead cuts its four bytes off the end.
  headerBuffer_.insert(headerBuffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(headEnd));
  parseHead();
  if (headEnd < piece.size()) deliverBody(piece.subspan(headEnd));
}

void DirectLanStreamedResponseReader::parseHead() {
  const std::string_view buffered(reinterpret_cast<const char*>(headerBuffer_.data()), headerBuffer_.size());
  // headText owns its bytes, so the buffer can be emptied while the line views below stay valid.
  const std::string headText = UnicodeText::wellFormedUtf8(buffered.substr(0, buffered.size() - kHeadSeparator.size()));
  headerBuffer_.clear();

  const auto lines = split(headText, "\r\n");
  std::vector<std::string_view> statusPieces;
  std::string_view statusLine = lines.front();
  // Takes the first two non-empty words, skipping runs of spaces: "HTTP/1.1  200 OK" gives
  // "HTTP/1.1" and "200", and the loop ends before the reason phrase.
  while (statusPieces.size() < 2 && !statusLine.empty()) {
    const auto space = statusLine.find(' ');
    if (space != 0) statusPieces.push_back(statusLine.substr(0, space));
    statusLine = space == std::string_view::npos ? std::string_view() : statusLine.substr(space + 1);
  }
  if (statusPieces.size() < 2) throw DirectLanSnapshotDownloaderError::invalidResponse();
  const auto statusCode = signedDecimal(statusPieces[1]);
  // The code is parsed as 64 bits, so its range is checked before the cast to int.
  if (!statusCode || *statusCode < INT32_MIN || *statusCode > INT32_MAX || url_.empty()) {
    throw DirectLanSnapshotDownloaderError::invalidResponse();
  }

  DirectLanHTTPResponse response{url_, static_cast<int>(*statusCode), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon divides the line; a value such as "host:8080" keeps its own.
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trimmedSpaceSeparators(lines[i].substr(0, colon));
    std::string value = trimmedSpaceSeparators(lines[i].substr(colon + 1));
    const auto same = std::find_if(response.headers.begin(), response.headers.end(),
                                   [&](const auto& field) { return field.first == name; });
    if (same != response.headers.end()) {
      // Overwritten in place, so the field keeps the position of its first occurrence.
      same->second = std::move(value);
    } else {
      response.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  const auto contentLength = response.value("Content-Length");
  expectedBodyBytes_ = contentLength ? signedDecimal(*contentLength) : std::nullopt;
  // Length and response are stored before the handler is called, so the reader already reports
  // them if that call throws.
  response_ = std::move(response);
  handler_.receive(*response_);
}

std::int64_t DirectLanStreamedResponseReader::bodyBytesDue() const {
  if (!response_ || !expectedBodyBytes_) return 0;
  // With 1000 bytes announced and 400 received this is 600; the floor of 0 also covers a negative
  // Content-Length.
  return std::max<std::int64_t>(0, *expectedBodyBytes_ - receivedBodyBytes_);
}

void DirectLanStreamedResponseReader::consumeInRoom(std::size_t count) {
  if (count == 0) return;
  // Nothing is cut on this route, so the caller has to keep count within bodyBytesDue().
  receivedBodyBytes_ += static_cast<std::int64_t>(count);
  handler_.receivedInRoom(count);
}

void DirectLanStreamedResponseReader::deliverBody(ByteView data) {
  ByteView chunk = data;
  if (expectedBodyBytes_) {
    const std::int64_t room = std::max<std::int64_t>(0, *expectedBodyBytes_ - receivedBodyBytes_);
    // With 10 bytes announced and 6 received, room is 4: a piece of 7 delivers 4 and leaves 3
    // counted as beyond the body. Room is never negative, so the unsigned comparison cannot wrap.
    if (static_cast<std::uint64_t>(room) < data.size()) {
      chunk = data.first(static_cast<std::size_t>(room));
      receivedBeyondBody_ = true;
      bytesBeyondBody_ = data.size() - chunk.size();
    }
  }
  // Once the body is full the chunk is empty, and the handler is promised non-empty chunks only.
  if (chunk.empty()) return;
  receivedBodyBytes_ += static_cast<std::int64_t>(chunk.size());
  handler_.receive(chunk);
}

}  // namespace kestrova
