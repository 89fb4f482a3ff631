#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/crypto/AesGcmOpener.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Opens a sealed envelope in its JSON form while its bytes are still arriving, so that the
// plaintext is ready right after the last byte rather than one whole decode and open later.
//
// The form a phone writes (the box the last member, its text plain base64, nothing after it but
// the closing brace) is opened piece by piece: once the members before the box are in, they are
// decoded and checked by the same code as a whole envelope (the box's text replaced by a stand-in),
// and the box is then decoded and decrypted as its text comes. Any other form, or anything on the
// way that fails (a check, the tag), drops that work, and finish() decodes and opens the whole
// envelope with DirectTransportCrypto; so the outcome, plaintext or error, never depends on the way
// taken. Used by one thread.
class DirectTransportEnvelopeOpening {
 public:
  struct Expected {
    DirectTransportSessionID sessionID;
    DeviceID senderDeviceID;
    DeviceID recipientDeviceID;
    DirectTransportMessageContext context;
  };
  // No header is looked for past this many bytes: a phone's is a few hundred.
  static constexpr std::size_t headerSizeCap = 64 * 1024;

  // `sizeHint`: the envelope's length when known (room for its plaintext is taken once), else 0.
  DirectTransportEnvelopeOpening(P256PrivateKey privateKey, Expected expected, std::size_t sizeHint = 0);
  ~DirectTransportEnvelopeOpening();
  DirectTransportEnvelopeOpening(const DirectTransportEnvelopeOpening&) = delete;
  DirectTransportEnvelopeOpening& operator=(const DirectTransportEnvelopeOpening&) = delete;

  // The envelope's bytes received so far: every call gives what the one before gave, and more.
  void received(ByteView soFar);
  // The plaintext of the whole envelope (what received() was given, and the rest): what
  // DirectTransportCrypto::open gives for decodeEnvelope(whole), and throws what those throw.
  Bytes finish(ByteView whole);

  // Whether the envelope is being opened as it comes; after finish(), whether it was.
  bool opensAsItComes() const { return stage_ != Stage::wholeOnly; }

 private:
  enum class Stage { header, box, boxEnded, wholeOnly };

  void findBox(std::string_view text);
  void readBox(std::string_view text);
  void decrypt(ByteView decoded);
  void dropTheWay();

  const P256PrivateKey privateKey_;
  const Expected expected_;
  const std::size_t sizeHint_;
  Stage stage_ = Stage::header;
  DirectTransportCrypto::OpeningKey key_;
  std::size_t boxStart_ = 0;   // the box's first symbol
  std::size_t scannedTo_ = 0;  // the box's text has not ended before here
  std::size_t decodedTo_ = 0;  // symbols up to here are decoded
  std::size_t boxEnd_ = 0;     // its closing quote, once seen
  Bytes decoded_;              // reused for each run of symbols
  Bytes held_;                 // decoded bytes not yet decrypted: the nonce at first, then at most a tag
  std::optional<AesGcmOpener> opener_;
  Bytes plaintext_;            // unauthenticated until the tag is checked
};

}  // namespace kestrova
