#include "agent/server/LanCountingConnectionIO.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";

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

bool LanCountingConnectionIO::write(ByteView bytes) {
  const bool written = base_.write(bytes);
  if (written) account(bytes);
  return written;
}

void LanCountingConnectionIO::account(ByteView bytes) {
  if (headComplete_) {
    bodyBytes_ += static_cast<std::int64_t>(bytes.size());
    return;
  }
  pendingHead_.insert(pendingHead_.end(), bytes.begin(), bytes.end());
  const std::string_view pending = viewOf(pendingHead_);
  const auto terminator = pending.find(headTerminator);
  if (terminator == std::string_view::npos) return;
  const std::size_t headEnd = terminator + headTerminator.size();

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

  bodyBytes_ += static_cast<std::int64_t>(pendingHead_.size() - headEnd);
  headComplete_ = true;
  pendingHead_.clear();
}

}  // namespace kestrova
