#include "core/transport/DirectTransportBinaryEnvelope.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "core/transport/DirectTransportCryptoError.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/unicode/UnicodeText.h"

// Binary envelope, integers unsigned big-endian, no padding, a "short" field is u16 length + bytes:
//
//   "KVBE" | format version u8 = 1 | flags u8 (bit0 envelopeVersion, bit1 macSignature,
//   bit2 macIdentityKeyID; bits 3-7 zero)
//   | short texts: algorithm, sessionID, senderDeviceID, recipientDeviceID, method, path, contentType
//   | sequenceNumber u64 | short: senderEphemeralPublicKey | short: salt
//   | [envelopeVersion u32] | [short: macSignature] | [short text: macIdentityKeyID]
//   | box length N u64 | combinedSealedBox (N bytes, and nothing after it)

namespace kestrova {
namespace {

constexpr std::uint8_t kHasEnvelopeVersion = 0x01;
constexpr std::uint8_t kHasMacSignature = 0x02;
constexpr std::uint8_t kHasMacIdentityKeyID = 0x04;
constexpr std::uint8_t kKnownFlags = kHasEnvelopeVersion | kHasMacSignature | kHasMacIdentityKeyID;
constexpr std::size_t kShortFieldLimit = 0xffff;

class HeaderWriter {
 public:
  void bytes(ByteView field) { out_.insert(out_.end(), field.begin(), field.end()); }

  void integer(std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }

  void shortField(ByteView field) {
    if (field.size() > kShortFieldLimit) throw DirectTransportCryptoError::malformedEnvelope();
    integer(field.size(), 2);
    bytes(field);
  }

  void shortText(std::string_view text) {
    shortField(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  Bytes& buffer() { return out_; }

 private:
  Bytes out_;
};

// The decoding cursor: every read first checks that the bytes remain.
class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  ByteView bytes(std::uint64_t count) {
    if (count > remaining()) throw DirectTransportCryptoError::malformedEnvelope();
    const ByteView out = input_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return out;
  }

  std::uint64_t integer(int width) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes(static_cast<std::uint64_t>(width))) value = (value << 8) | byte;
    return value;
  }

  ByteView shortField() { return bytes(integer(2)); }

  std::string shortText() {
    const ByteView field = shortField();
    if (!UnicodeText::isWellFormedUtf8(viewOf(field))) throw DirectTransportCryptoError::malformedEnvelope();
    return std::string(field.begin(), field.end());
  }

  std::uint64_t remaining() const { return input_.size() - offset_; }

 private:
  ByteView input_;
  std::size_t offset_ = 0;
};

}  // namespace

Bytes DirectTransportBinaryEnvelope::encodeHeader(const DirectTransportSealedMessage& message) {
  return encodeHeader(message, message.combinedSealedBox.size());
}

Bytes DirectTransportBinaryEnvelope::encodeHeader(const DirectTransportSealedMessage& message, std::uint64_t boxLength) {
  HeaderWriter header;
  header.bytes(magic);
  header.integer(formatVersion, 1);
  std::uint8_t flags = 0;
  if (message.envelopeVersion) flags |= kHasEnvelopeVersion;
  if (message.macSignature) flags |= kHasMacSignature;
  if (message.macIdentityKeyID) flags |= kHasMacIdentityKeyID;
  header.integer(flags, 1);

  header.shortText(message.algorithm);
  header.shortText(message.sessionID.rawValue());
  header.shortText(message.senderDeviceID.rawValue());
  header.shortText(message.recipientDeviceID.rawValue());
  header.shortText(message.context.method);
  header.shortText(message.context.path);
  header.shortText(message.context.contentType);
  header.integer(message.context.sequenceNumber, 8);
  header.shortField(message.senderEphemeralPublicKey);
  header.shortField(message.salt);
  if (message.envelopeVersion) {
    const std::int64_t version = *message.envelopeVersion;
    if (version < 0 || version > 0xffffffffLL) throw DirectTransportCryptoError::malformedEnvelope();
    header.integer(static_cast<std::uint64_t>(version), 4);
  }
  if (message.macSignature) header.shortField(*message.macSignature);
  if (message.macIdentityKeyID) header.shortText(*message.macIdentityKeyID);
  header.integer(boxLength, 8);
  return std::move(header.buffer());
}

Bytes DirectTransportBinaryEnvelope::encode(const DirectTransportSealedMessage& message) {
  // The box may be large: allocate the result once and copy it in once, by appending, since a
  // result sized up front would first be zeroed throughout.
  const Bytes head = encodeHeader(message);
  Bytes out;
  out.reserve(head.size() + message.combinedSealedBox.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), message.combinedSealedBox.begin(), message.combinedSealedBox.end());
  return out;
}

DirectTransportSealedMessage DirectTransportBinaryEnvelope::decode(ByteView input) {
  return decodeWithBox(input, [](ByteView box) { return Bytes(box.begin(), box.end()); });
}

DirectTransportSealedMessage DirectTransportBinaryEnvelope::decodeTakingOver(Bytes& bytes) {
  return decodeWithBox(bytes, [&bytes](ByteView box) {
    // The box ends the buffer: moving it to the front and cutting the rest keeps the allocation.
    const auto offset = static_cast<std::size_t>(box.data() - bytes.data());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return std::move(bytes);
  });
}

DirectTransportSealedMessage DirectTransportBinaryEnvelope::decodeLeavingBox(ByteView bytes, ByteView& box) {
  ByteView found;
  auto message = decodeWithBox(bytes, [&found](ByteView where) {
    found = where;
    return Bytes(1);  // a stand-in for the constructor, which takes no message without a box
  });
  message.combinedSealedBox.clear();
  box = found;
  return message;
}

template <class MakeBox>
DirectTransportSealedMessage DirectTransportBinaryEnvelope::decodeWithBox(ByteView input, MakeBox makeBox) {
  Reader reader(input);
  const ByteView foundMagic = reader.bytes(magic.size());
  if (!std::equal(foundMagic.begin(), foundMagic.end(), magic.begin())) {
    throw DirectTransportCryptoError::malformedEnvelope();
  }
  if (reader.integer(1) != formatVersion) throw DirectTransportCryptoError::malformedEnvelope();
  const std::uint64_t flags = reader.integer(1);
  if ((flags & ~std::uint64_t{kKnownFlags}) != 0) throw DirectTransportCryptoError::malformedEnvelope();

  std::string algorithm = reader.shortText();
  std::string sessionID = reader.shortText();
  std::string senderDeviceID = reader.shortText();
  std::string recipientDeviceID = reader.shortText();
  std::string method = reader.shortText();
  std::string path = reader.shortText();
  std::string contentType = reader.shortText();
  const std::uint64_t sequenceNumber = reader.integer(8);
  const ByteView ephemeralKey = reader.shortField();
  const ByteView salt = reader.shortField();
  std::optional<std::int64_t> envelopeVersion;
  if (flags & kHasEnvelopeVersion) envelopeVersion = static_cast<std::int64_t>(reader.integer(4));
  std::optional<Bytes> macSignature;
  if (flags & kHasMacSignature) {
    const ByteView signature = reader.shortField();
    macSignature = Bytes(signature.begin(), signature.end());
  }
  std::optional<std::string> macIdentityKeyID;
  if (flags & kHasMacIdentityKeyID) macIdentityKeyID = reader.shortText();
  const std::uint64_t boxLength = reader.integer(8);
  // The box ends the buffer: a length that leaves bytes over, or promises more, is refused.
  if (boxLength != reader.remaining()) throw DirectTransportCryptoError::malformedEnvelope();
  const ByteView box = reader.bytes(boxLength);

  if (algorithm.empty() || sessionID.empty() || senderDeviceID.empty() || recipientDeviceID.empty() ||
      method.empty() || contentType.empty() || !path.starts_with('/') || method != uppercasedMethod(method) ||
      ephemeralKey.empty() || salt.empty() || box.empty()) {
    throw DirectTransportCryptoError::malformedEnvelope();
  }

  // The short fields are copied before the box is made: making it may move the input's bytes.
  Bytes ephemeralKeyBytes(ephemeralKey.begin(), ephemeralKey.end());
  Bytes saltBytes(salt.begin(), salt.end());
  Bytes boxBytes = makeBox(box);
  DirectTransportSealedMessage message(
      std::move(algorithm), DirectTransportSessionID(std::move(sessionID)), DeviceID(std::move(senderDeviceID)),
      DeviceID(std::move(recipientDeviceID)),
      DirectTransportMessageContext::asReceived(std::move(method), std::move(path), std::move(contentType),
                                                sequenceNumber),
      std::move(ephemeralKeyBytes), std::move(saltBytes), std::move(boxBytes));
  message.envelopeVersion = envelopeVersion;
  message.macSignature = std::move(macSignature);
  message.macIdentityKeyID = std::move(macIdentityKeyID);
  return message;
}

std::uint64_t DirectTransportBinaryEnvelope::maximumOverheadBytes(std::uint64_t pathBytes) {
  KESTROVA_PRECONDITION(pathBytes <= std::numeric_limits<std::uint64_t>::max() - 1024, "path length out of range");
  return pathBytes + 1024;
}

}  // namespace kestrova
