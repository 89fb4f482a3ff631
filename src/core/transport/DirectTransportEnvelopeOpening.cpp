#include "core/transport/DirectTransportEnvelopeOpening.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/AesGcm.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

constexpr std::string_view boxMember = "combinedSealedBox";
// What the box's text is replaced by when the members before it are checked: one zero byte.
constexpr std::string_view standInBox = "AA==";
// All that may follow the box's text in the form opened as it comes.
constexpr std::string_view envelopeEnd = "\"}";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Thrown inside this file only: the envelope is not one to open as it comes.
struct NotThisWay {};

// Where the text of the top-level member "combinedSealedBox" begins (just past its opening
// quote), or npos while more bytes are needed to tell. Only the structure is followed here, strings
// and nesting; the members' contents are judged by the envelope's own decoder afterwards.
std::size_t boxTextStart(std::string_view text) {
  int depth = 0;
  bool inString = false;
  std::size_t stringStart = 0;
  std::optional<std::string_view> memberName;  // a string just closed at the top level
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
        if (depth == 1) memberName = text.substr(stringStart, at - stringStart);
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      stringStart = at + 1;
      memberName.reset();
    } else if (c == ':' && depth == 1 && memberName == boxMember) {
      if (at + 1 >= text.size()) return std::string_view::npos;
      if (text[at + 1] != '"') throw NotThisWay{};
      return at + 2;
    } else if (c == '{' || c == '[') {
      ++depth;
      memberName.reset();
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) throw NotThisWay{};
      memberName.reset();
    } else if (!isJsonSpace(c)) {
      memberName.reset();
    }
  }
  return std::string_view::npos;
}

}  // namespace

DirectTransportEnvelopeOpening::DirectTransportEnvelopeOpening(P256PrivateKey privateKey, Expected expected,
                                                               std::size_t sizeHint)
    : privateKey_(std::move(privateKey)), expected_(std::move(expected)), sizeHint_(sizeHint) {}

DirectTransportEnvelopeOpening::~DirectTransportEnvelopeOpening() = default;

void DirectTransportEnvelopeOpening::received(ByteView soFar) {
  const std::string_view text = viewOf(soFar);
  try {
    if (stage_ == Stage::header) findBox(text);
    if (stage_ == Stage::box) readBox(text);
  } catch (...) {
    // Whatever failed on the way is met again, and reported, by the whole decode and open.
    dropTheWay();
  }
}

Bytes DirectTransportEnvelopeOpening::finish(ByteView whole) {
  received(whole);
  const std::string_view text = viewOf(whole);
  const bool wholeAsItCame = stage_ == Stage::boxEnded && decodedTo_ == boxEnd_ && opener_ &&
                             held_.size() == AesGcm::tagSize && text.substr(boxEnd_) == envelopeEnd;
  if (wholeAsItCame) {
    try {
      if (opener_->finish(held_)) return std::move(plaintext_);
    } catch (...) {
      // Opened whole below, which reports the failure as it always does.
    }
  }
  dropTheWay();
  return DirectTransportCrypto::open(DirectTransportCrypto::decodeEnvelope(whole), privateKey_, expected_.sessionID,
                                     expected_.senderDeviceID, expected_.recipientDeviceID, expected_.context);
}

void DirectTransportEnvelopeOpening::findBox(std::string_view text) {
  const std::size_t start = boxTextStart(text.substr(0, std::min(text.size(), headerSizeCap)));
  if (start == std::string_view::npos) {
    if (text.size() >= headerSizeCap) throw NotThisWay{};
    return;
  }
  // The envelope as it would be with a one-byte box: decoded and checked as any envelope is, it
  // gives every member but the box exactly as the whole would, since nothing else may follow.
  std::string standIn(text.substr(0, start));
  standIn.append(standInBox).append(envelopeEnd);
  const auto message = DirectTransportCrypto::decodeEnvelope(bytesOf(standIn));
  // A decoder that took another member for the box would open something else.
  if (message.combinedSealedBox != Bytes{0}) throw NotThisWay{};
  key_ = DirectTransportCrypto::openingKey(message, privateKey_, expected_.sessionID, expected_.senderDeviceID,
                                           expected_.recipientDeviceID, expected_.context);
  boxStart_ = scannedTo_ = decodedTo_ = start;
  if (sizeHint_ > 0) plaintext_.reserve(sizeHint_ / 4 * 3);
  stage_ = Stage::box;
}

void DirectTransportEnvelopeOpening::readBox(std::string_view text) {
  // The text ends at the next quote. What comes before it is left to the strict decoder, which
  // refuses anything but base64 (a backslash escape included).
  if (stage_ == Stage::box) {
    const std::size_t quote = text.find('"', scannedTo_);
    scannedTo_ = quote == std::string_view::npos ? text.size() : quote;
    if (quote != std::string_view::npos) {
      boxEnd_ = quote;
      stage_ = Stage::boxEnded;
    }
  }
  // Whole groups of four symbols; padding may close only the last, so a group with "=" waits
  // until the text is known to end there.
  std::size_t until = decodedTo_ + (scannedTo_ - decodedTo_) / 4 * 4;
  if (stage_ == Stage::boxEnded) {
    if (until != boxEnd_) throw NotThisWay{};
  } else if (const auto padding = text.substr(decodedTo_, until - decodedTo_).find('=');
             padding != std::string_view::npos) {
    until = decodedTo_ + padding / 4 * 4;
  }
  if (until == decodedTo_) return;
  if (!Base64::decodeInto(text.substr(decodedTo_, until - decodedTo_), decoded_)) throw NotThisWay{};
  decodedTo_ = until;
  decrypt(decoded_);
}

void DirectTransportEnvelopeOpening::decrypt(ByteView decoded) {
  if (!opener_) {
    const std::size_t needed = AesGcm::nonceSize - held_.size();
    if (decoded.size() < needed) {
      held_.insert(held_.end(), decoded.begin(), decoded.end());
      return;
    }
    held_.insert(held_.end(), decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(needed));
    opener_.emplace(key_.key, held_, key_.binding);
    held_.clear();
    decoded = decoded.subspan(needed);
  }
  // The last tagSize bytes seen may be the tag: they wait in held_ for what comes after them.
  if (held_.size() + decoded.size() <= AesGcm::tagSize) {
    held_.insert(held_.end(), decoded.begin(), decoded.end());
    return;
  }
  if (decoded.size() >= AesGcm::tagSize) {
    if (!held_.empty()) opener_->update(held_, plaintext_);
    opener_->update(decoded.first(decoded.size() - AesGcm::tagSize), plaintext_);
    held_.assign(decoded.end() - AesGcm::tagSize, decoded.end());
    return;
  }
  held_.insert(held_.end(), decoded.begin(), decoded.end());
  const std::size_t ready = held_.size() - AesGcm::tagSize;
  opener_->update(ByteView(held_.data(), ready), plaintext_);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(ready));
}

void DirectTransportEnvelopeOpening::dropTheWay() {
  stage_ = Stage::wholeOnly;
  opener_.reset();
  decoded_ = Bytes();
  held_ = Bytes();
  plaintext_ = Bytes();
}

}  // namespace kestrova
