#include "agent/server/LanCountingConnectionIO.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server/HTTPRequest.h"

namespace kestrova {
namespace {

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The decimal number of a status code word, or nothing; a sign, spaces or letters make it none.
std::optional<std::int64_t> statusNumber(std::string_view word) {
  std::int64_t value = 0;
  const auto* begin = word.data();
  const auto* end = word.data() + word.size();
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value);
  if (result.ec != std::errc() || result.ptr != end || begin == end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Bytes> LanCountingConnectionIO::read(std::size_t maxLength) {
  auto bytes = base_.read(maxLength);
  if (bytes) receivedBytes_ += static_cast<std::int64_t>(bytes->size());
  return bytes;
}

std::optional<std::size_t> LanCountingConnectionIO::readInto(std::uint8_t* into, std::size_t maxLength) {
  const auto count = base_.readInto(into, maxLength);
  if (count) receivedBytes_ += static_cast<std::int64_t>(*count);
  return count;
}

bool LanCountingConnectionIO::write(ByteView bytes) {
  const bool written = base_.write(bytes);
  if (written) account(bytes);
  return written;
}

bool LanCountingConnectionIO::writePieces(std::span<const ByteView> pieces) {
  const bool written = base_.writePieces(pieces);
  if (written) {
    for (const auto piece : pieces) account(piece);
  }
  return written;
}

void LanCountingConnectionIO::sentThroughSocket(std::size_t count) {
  base_.sentThroughSocket(count);
  // File bodies follow a head written through write(), so these bytes are body bytes.
  bodyBytes_ += static_cast<std::int64_t>(count);
}

void LanCountingConnectionIO::account(ByteView bytes) {
  if (headComplete_) {
    bodyBytes_ += static_cast<std::int64_t>(bytes.size());
    return;
  }
  // The terminator may begin in the bytes kept so far: the search starts three bytes before the new
  // ones and covers the new ones only.
  const std::size_t kept = pendingHead_.size();
  const std::size_t carried = std::min(kept, HTTPRequest::headTerminator.size() - 1);
  std::size_t headEnd = std::string_view::npos;  // in the combined stream: kept bytes, then `bytes`
  std::string seam(viewOf(ByteView(pendingHead_).last(carried)));
  seam.append(viewOf(bytes.first(std::min(bytes.size(), HTTPRequest::headTerminator.size() - 1))));
  if (const auto atSeam = seam.find(HTTPRequest::headTerminator); atSeam != std::string::npos) {
    headEnd = kept - carried + atSeam + HTTPRequest::headTerminator.size();
  } else if (const auto inNew = viewOf(bytes).find(HTTPRequest::headTerminator); inNew != std::string_view::npos) {
    headEnd = kept + inNew + HTTPRequest::headTerminator.size();
  }
  // Kept: the head, or all of it so far, and enough after it for the 64 bytes of the status line.
  std::size_t keep = bytes.size();
  if (headEnd != std::string_view::npos) {
    const std::size_t wanted = std::max<std::size_t>(headEnd, 64);
    keep = std::min(bytes.size(), wanted > kept ? wanted - kept : 0);
  }
  pendingHead_.insert(pendingHead_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  if (headEnd == std::string_view::npos) return;

  const std::string_view pending = viewOf(pendingHead_);
  // The status line is read from at most the first 64 bytes; a code cut off there is simply none.
  std::string start(pending.substr(0, std::min<std::size_t>(64, pending.size())));
  for (auto& byte : start) {
    if (static_cast<unsigned char>(byte) >= 0x80) byte = '?';  // non-ASCII can never be part of a status code
  }
  std::string_view firstLine = start;
  while (firstLine.starts_with("\r\n")) firstLine.remove_prefix(2);
  firstLine = firstLine.substr(0, firstLine.find("\r\n"));
  const auto words = wordsOf(firstLine);
  status_ = words.size() >= 2 ? statusNumber(words[1]) : std::nullopt;

  bodyBytes_ += static_cast<std::int64_t>(kept + bytes.size() - headEnd);
  headComplete_ = true;
  pendingHead_.clear();
  pendingHead_.shrink_to_fit();
}

}  // namespace kestrova
