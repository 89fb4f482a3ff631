#include "core/transport/DirectTransportJsonEnvelopeWriter.h"

#include <array>
#include <string>

#include "platform/encoding/Base64.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {
namespace {

// The envelope's document family: compact, members in the order written.
const JsonFormat kEnvelopeFormat{.sortedKeys = false};

class EnvelopeText {
 public:
  explicit EnvelopeText(Bytes& out) : out_(out) {}

  template <class T>
  void member(std::string_view key, const T& value) {
    start(key);
    JsonWriter::append(small_, encodeJson(value, kEnvelopeFormat), kEnvelopeFormat);
  }
  void bytesMember(std::string_view key, ByteView bytes) {
    start(key);
    small_ += '"';
    flush();
    Base64::appendEncoded(out_, bytes);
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
          Base64::appendEncoded(out_, ByteView(carried.data(), carried.size()));
          carriedCount = 0;
        }
      }
      const std::size_t whole = part.size() / 3 * 3;
      Base64::appendEncoded(out_, part.first(whole));
      for (const std::uint8_t byte : part.subspan(whole)) carried[carriedCount++] = byte;
    }
    if (carriedCount > 0) Base64::appendEncoded(out_, ByteView(carried.data(), carriedCount));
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
    out_.insert(out_.end(), small_.begin(), small_.end());
    small_.clear();
  }

  Bytes& out_;
  std::string small_;  // the short text since the last bulk field
  bool first_ = true;
};

}  // namespace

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
  text.member("algorithm", message.algorithm);
  text.member("sessionID", message.sessionID);
  text.member("senderDeviceID", message.senderDeviceID);
  text.member("recipientDeviceID", message.recipientDeviceID);
  text.member("context", message.context);
  text.bytesMember("senderEphemeralPublicKey", message.senderEphemeralPublicKey);
  text.bytesMember("salt", message.salt);
  text.bytesMember("combinedSealedBox", boxParts);
  if (message.envelopeVersion) text.member("envelopeVersion", *message.envelopeVersion);
  if (message.macSignature) text.bytesMember("macSignature", *message.macSignature);
  if (message.macIdentityKeyID) text.member("macIdentityKeyID", *message.macIdentityKeyID);
  text.finish();
}

}  // namespace kestrova
