#include "core/transport/DirectTransportJsonEnvelopeWriter.h"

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
  out.clear();
  // One allocation for the whole envelope when the buffer is new or smaller than this one needs.
  out.reserve(message.combinedSealedBox.size() / 3 * 4 + 1024);
  EnvelopeText text(out);
  text.member("algorithm", message.algorithm);
  text.member("sessionID", message.sessionID);
  text.member("senderDeviceID", message.senderDeviceID);
  text.member("recipientDeviceID", message.recipientDeviceID);
  text.member("context", message.context);
  text.bytesMember("senderEphemeralPublicKey", message.senderEphemeralPublicKey);
  text.bytesMember("salt", message.salt);
  text.bytesMember("combinedSealedBox", message.combinedSealedBox);
  if (message.envelopeVersion) text.member("envelopeVersion", *message.envelopeVersion);
  if (message.macSignature) text.bytesMember("macSignature", *message.macSignature);
  if (message.macIdentityKeyID) text.member("macIdentityKeyID", *message.macIdentityKeyID);
  text.finish();
}

}  // namespace kestrova
