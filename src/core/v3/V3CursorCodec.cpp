// Cursor bytes, all integers big-endian:
//
//   offset 0     version        u8 = 1
//   offset 1     prefix flag    u8: 1 when the sort key was cut, else 0
//   offset 2     L              u8: key bytes that follow, 0..128 (exactly 128 when cut)
//   offset 3     sort key       L bytes
//   offset 3+L   row identifier i64, two's complement
//   offset 11+L  key digest     16 bytes, only when cut: SHA-256 of the whole key, first 16 bytes
//   then         tag            16 bytes: HMAC-SHA-256(key, label | u32 len | scope | u32 len |
//                               epoch | body), first 16 bytes
//
// The text is base64url of those bytes without padding.

#include "core/v3/V3CursorCodec.h"

#include <limits>

#include "core/v3/V3Error.h"
#include "core/v3/V3SortKey.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

// Mixed into every tag ahead of the scope, so a cursor tag can never pass for another MAC made
// with the same key. Exactly 18 bytes.
constexpr std::string_view kTagLabel = "kestrova-cursor-v1";
static_assert(kTagLabel.size() == 18);

constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kHeaderBytes = 3;
constexpr std::size_t kRowIDBytes = 8;

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t shift = width; shift-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (shift * 8)));
}

std::uint64_t readBigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

void updateWithLengthPrefixed(Hmac& mac, std::string_view text) {
  Bytes length;
  appendBigEndian(length, text.size(), 4);
  mac.update(length);
  mac.update(text);
}

[[noreturn]] void refuse() { throw V3Error(V3ErrorCode::cursorInvalid); }

}  // namespace

V3CursorCodec::V3CursorCodec(Bytes cursorKey) : key_(std::move(cursorKey)) {
  KESTROVA_PRECONDITION(key_.size() >= minimumKeyBytes, "a cursor key needs at least 16 bytes");
}

Bytes V3CursorCodec::randomCursorKey() { return SecureRandom::bytes(32); }

std::string V3CursorCodec::listScope(const ItemID& folderID) { return "list:" + folderID.rawValue(); }

std::string V3CursorCodec::searchScope(std::string_view query, const std::optional<RootID>& rootID) {
  std::string scope = "search:";
  if (rootID) scope += rootID->rawValue();
  scope += '\0';
  scope += V3SortKey::foldedName(query);
  return scope;
}

Bytes V3CursorCodec::digest(ByteView bytes) {
  const Sha256::Digest full = Sha256::hash(bytes);
  return Bytes(full.begin(), full.begin() + digestBytes);
}

Bytes V3CursorCodec::tag(std::string_view scope, std::string_view epoch, ByteView body) const {
  Hmac mac(key_);
  mac.update(kTagLabel);
  updateWithLengthPrefixed(mac, scope);
  updateWithLengthPrefixed(mac, epoch);
  mac.update(body);
  const Hmac::Code code = mac.finish();
  return Bytes(code.begin(), code.begin() + tagBytes);
}

V3Cursor V3CursorCodec::make(std::string_view scope, std::string_view epoch, ByteView sortKey,
                             std::int64_t rowID) const {
  // Scopes and epochs come from request bodies, which are capped far below 4 GiB.
  KESTROVA_PRECONDITION(scope.size() <= std::numeric_limits<std::uint32_t>::max() &&
                            epoch.size() <= std::numeric_limits<std::uint32_t>::max(),
                        "cursor scope or epoch too long");
  const bool cut = sortKey.size() > maxSortKeyBytes;
  const ByteView kept = cut ? sortKey.first(maxSortKeyBytes) : sortKey;

  Bytes bytes;
  bytes.reserve(kHeaderBytes + kept.size() + kRowIDBytes + digestBytes + tagBytes);
  bytes.push_back(kFormatVersion);
  bytes.push_back(cut ? 1 : 0);
  bytes.push_back(static_cast<std::uint8_t>(kept.size()));
  bytes.insert(bytes.end(), kept.begin(), kept.end());
  appendBigEndian(bytes, static_cast<std::uint64_t>(rowID), kRowIDBytes);
  if (cut) {
    const Bytes keyDigest = digest(sortKey);
    bytes.insert(bytes.end(), keyDigest.begin(), keyDigest.end());
  }
  const Bytes bodyTag = tag(scope, epoch, bytes);
  bytes.insert(bytes.end(), bodyTag.begin(), bodyTag.end());

  // At most 171 bytes, so at most 228 characters of the URL alphabet: always a valid cursor.
  auto cursor = V3Cursor::fromRawValue(Base64::encodeURL(bytes));
  KESTROVA_PRECONDITION(cursor.has_value(), "a made cursor is always a valid cursor text");
  return std::move(*cursor);
}

V3CursorPosition V3CursorCodec::open(const V3Cursor& cursor, std::string_view scope, std::string_view epoch) const {
  if (scope.size() > std::numeric_limits<std::uint32_t>::max() ||
      epoch.size() > std::numeric_limits<std::uint32_t>::max()) {
    refuse();
  }
  const auto decoded = Base64::decodeURL(cursor.rawValue());
  if (!decoded || decoded->size() < minimumCursorBytes) refuse();
  const Bytes& bytes = *decoded;

  const std::uint8_t version = bytes[0];
  const std::uint8_t flag = bytes[1];
  const std::size_t keyLength = bytes[2];
  if (version != kFormatVersion || flag > 1) refuse();
  const bool cut = flag == 1;
  if (keyLength > maxSortKeyBytes || (cut && keyLength != maxSortKeyBytes)) refuse();

  const std::size_t bodyLength = kHeaderBytes + keyLength + kRowIDBytes + (cut ? digestBytes : 0);
  if (bytes.size() != bodyLength + tagBytes) refuse();

  const ByteView view(bytes);
  const Bytes expected = tag(scope, epoch, view.first(bodyLength));
  if (!Hmac::constantTimeEqual(expected, view.subspan(bodyLength))) refuse();

  V3CursorPosition position;
  position.sortKey.assign(bytes.begin() + kHeaderBytes, bytes.begin() + kHeaderBytes + keyLength);
  position.rowID = static_cast<std::int64_t>(readBigEndian(view.subspan(kHeaderBytes + keyLength, kRowIDBytes)));
  position.sortKeyIsPrefix = cut;
  if (cut) {
    const ByteView keyDigest = view.subspan(kHeaderBytes + keyLength + kRowIDBytes, digestBytes);
    position.fullKeyDigest = Bytes(keyDigest.begin(), keyDigest.end());
  }
  return position;
}

}  // namespace kestrova
