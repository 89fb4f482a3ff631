#include "core/transport/DirectTransportJsonEnvelopeWriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/crypto/AesGcm.h"
#include "platform/encoding/Base64.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {
namespace {

// The envelope's document family: compact, members in the order written.
const JsonFormat kEnvelopeFormat{.sortedKeys = false};

class EnvelopeText {
 public:
  explicit EnvelopeText(Bytes& out) : out_(&out) {}

  template <class T>
  void member(std::string_view key, const T& value) {
    start(key);
    JsonWriter::append(small_, encodeJson(value, kEnvelopeFormat), kEnvelopeFormat);
  }
  void bytesMember(std::string_view key, ByteView bytes) {
    start(key);
    small_ += '"';
    flush();
    Base64::appendEncoded(*out_, bytes);
    small_ += '"';
  }
  // Base64 of the parts' concatenation: the one to two bytes a part leaves over a multiple of
  // three go on with the next part's first bytes.
  void bytesMember(std::string_view key, std::span<const ByteView> parts) {
    start(key);
    small_ += '"';
    flush();
    std::array<std::uint8_t, 3> carried{};
    std::size_t carriedCount = 0;
    for (ByteView part : parts) {
      while (carriedCount > 0 && !part.empty()) {
        carried[carriedCount++] = part.front();
        part = part.subspan(1);
        if (carriedCount == carried.size()) {
          Base64::appendEncoded(*out_, ByteView(carried.data(), carried.size()));
          carriedCount = 0;
        }
      }
      const std::size_t whole = part.size() / 3 * 3;
      Base64::appendEncoded(*out_, part.first(whole));
      for (const std::uint8_t byte : part.subspan(whole)) carried[carriedCount++] = byte;
    }
    if (carriedCount > 0) Base64::appendEncoded(*out_, ByteView(carried.data(), carriedCount));
    small_ += '"';
  }
  // Opens a byte field whose text the caller places itself, right after what is written so far.
  void openBytesMember(std::string_view key) {
    start(key);
    small_ += '"';
    flush();
  }
  // Goes on in another buffer (after the caller's text of an opened byte field), closing it.
  void continueIn(Bytes& out) {
    flush();
    out_ = &out;
    small_ += '"';
  }
  void finish() {
    small_ += '}';
    flush();
  }

 private:
  void start(std::string_view key) {
    small_ += first_ ? '{' : ',';
    first_ = false;
    JsonWriter::appendString(small_, key, kEnvelopeFormat);
    small_ += ':';
  }
  void flush() {
    out_->insert(out_->end(), small_.begin(), small_.end());
    small_.clear();
  }

  Bytes* out_;
  std::string small_;  // the short text since the last bulk field
  bool first_ = true;
};

// The members before the box.
void writeHead(EnvelopeText& text, const DirectTransportSealedMessage& message) {
  text.member("algorithm", message.algorithm);
  text.member("sessionID", message.sessionID);
  text.member("senderDeviceID", message.senderDeviceID);
  text.member("recipientDeviceID", message.recipientDeviceID);
  text.member("context", message.context);
  text.bytesMember("senderEphemeralPublicKey", message.senderEphemeralPublicKey);
  text.bytesMember("salt", message.salt);
}

// The members after the box (its field closed already), and the end of the document.
void writeTail(EnvelopeText& text, const DirectTransportSealedMessage& message) {
  if (message.envelopeVersion) text.member("envelopeVersion", *message.envelopeVersion);
  if (message.macSignature) text.bytesMember("macSignature", *message.macSignature);
  if (message.macIdentityKeyID) text.member("macIdentityKeyID", *message.macIdentityKeyID);
  text.finish();
}

// Base64 of whole groups of three bytes read at `from` into text at `to`, which trails it inside
// one buffer: each step encodes as much as fits between the two without overlap. The gap shrinks
// by one byte per group, so it must start above byteCount / 3 (by four at least).
void encodeForwardOver(std::uint8_t* to, const std::uint8_t* from, std::size_t byteCount) {
  while (byteCount > 0) {
    const auto gap = static_cast<std::size_t>(from - to);
    const std::size_t step = std::min(byteCount, gap / 4 * 3);
    Base64::encodeInto(ByteView(from, step), reinterpret_cast<char*>(to));
    from += step;
    to += step / 3 * 4;
    byteCount -= step;
  }
}

}  // namespace

std::size_t DirectTransportJsonEnvelopeWriter::ciphertextOffsetFor(std::size_t ciphertextSize) {
  // The head, the nonce's text, then the third of the ciphertext by which its text outgrows it.
  return headRoom + Base64::encodedLength(AesGcm::nonceSize) + ciphertextSize / 3 + 64;
}

void DirectTransportJsonEnvelopeWriter::writeOverCiphertext(const DirectTransportSealedMessage& message,
                                                            ByteView nonce, ByteView tag, std::size_t ciphertextAt,
                                                            std::size_t ciphertextSize, Bytes& buffer) {
  if (nonce.size() % 3 != 0 || tag.size() > AesGcm::tagSize) {
    throw std::invalid_argument("a nonce of whole groups of three and a tag of at most 16 bytes");
  }
  Bytes head;
  Bytes tail;
  EnvelopeText text(head);
  writeHead(text, message);
  text.openBytesMember("combinedSealedBox");
  text.continueIn(tail);
  writeTail(text, message);

  // Layout: head, the nonce's text, the text of the ciphertext's whole groups of three, then of the
  // one or two bytes left with the tag (copied out first: the text runs over where they lie), tail.
  const std::size_t whole = ciphertextSize / 3 * 3;
  std::array<std::uint8_t, 2 + AesGcm::tagSize> last{};
  const std::size_t lastSize = ciphertextSize - whole + tag.size();
  const std::size_t wholeTextAt = head.size() + Base64::encodedLength(nonce.size());
  const std::size_t lastTextAt = wholeTextAt + whole / 3 * 4;
  const std::size_t envelopeSize = lastTextAt + Base64::encodedLength(lastSize) + tail.size();

  // Far enough back for the text never to catch up with bytes not yet read.
  const std::size_t nearest = wholeTextAt + whole / 3 + 4;
  if (ciphertextAt < nearest) {
    const std::size_t movedTo = nearest + 64;
    buffer.resize(std::max(buffer.size(), movedTo + ciphertextSize));
    std::memmove(buffer.data() + movedTo, buffer.data() + ciphertextAt, ciphertextSize);
    ciphertextAt = movedTo;
  }
  // Grows only past the ciphertext, before anything is written.
  if (buffer.size() < envelopeSize) buffer.resize(envelopeSize);

  std::uint8_t* const out = buffer.data();
  std::copy_n(out + ciphertextAt + whole, ciphertextSize - whole, last.begin());
  std::copy(tag.begin(), tag.end(), last.begin() + static_cast<std::ptrdiff_t>(ciphertextSize - whole));
  std::copy(head.begin(), head.end(), out);
  Base64::encodeInto(nonce, reinterpret_cast<char*>(out + head.size()));
  encodeForwardOver(out + wholeTextAt, out + ciphertextAt, whole);
  Base64::encodeInto(ByteView(last.data(), lastSize), reinterpret_cast<char*>(out + lastTextAt));
  std::copy(tail.begin(), tail.end(), out + envelopeSize - tail.size());
  buffer.resize(envelopeSize);
}

void DirectTransportJsonEnvelopeWriter::write(const DirectTransportSealedMessage& message, Bytes& out) {
  const ByteView box(message.combinedSealedBox);
  write(message, std::span<const ByteView>(&box, 1), out);
}

void DirectTransportJsonEnvelopeWriter::write(const DirectTransportSealedMessage& message,
                                              std::span<const ByteView> boxParts, Bytes& out) {
  std::size_t boxSize = 0;
  for (const ByteView part : boxParts) boxSize += part.size();
  out.clear();
  // One allocation for the whole envelope when the buffer is new or smaller than this one needs.
  out.reserve(boxSize / 3 * 4 + 1024);
  EnvelopeText text(out);
  writeHead(text, message);
  text.bytesMember("combinedSealedBox", boxParts);
  writeTail(text, message);
}

}  // namespace kestrova
