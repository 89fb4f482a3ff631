/*
 * Builds, checks, encodes and decodes pairing invitations. Encoding runs from encodedString to
 * encodedBinary, which validates the fields and then writes them in the layout below. Decoding
 * goes the other way: the text form strips the prefix and base64url, the binary form reads the
 * fields in that same order, and the finished invitation is validated before it is returned. Both
 * directions share the size limits and the endpoint and key rules, and they report refusals as
 * DirectPairingInvitationError. A change to the layout must be made in encodedBinary and the
 * binary decode together.
 */
#include "core/pairing/DirectPairingInvitation.h"

// Binary form, integers big-endian, every length one unsigned byte counting the bytes after it:
//   "KVP" | version u8 = 2 | expiresAt u32 (seconds since 1970) | code 16 | certificate pin 32
//   | agreement key 33 (compressed) | identity key 33 (compressed)
//   | device ID length n (1-128) | device ID n | name length m (written 0-64) | name m
//   | endpoint count c (1-8) | c times: kind u8 (1 lan, 2 public) | URL length u (1-200) | URL u
// Nothing follows the last endpoint.

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/pairing/DirectPairingBase64URL.h"
#include "core/pairing/DirectPairingBinaryReader.h"
#include "core/pairing/DirectPairingURL.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/P256PublicKey.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {
constexpr std::uint8_t kMagic[] = {'K', 'V', 'P'};
constexpr std::size_t kPinBytes = 32;

// Tries to build the key and takes a CryptoError as the answer no; other exceptions pass through
// to the caller.
bool isRawPublicKey(const Bytes& bytes) {
  try {
    P256PublicKey::fromRawRepresentation(bytes);
    return true;
  } catch (const CryptoError&) {
    return false;
  }
}

// Compressed form holds one coordinate and a sign, so the other has to be computed; bytes that
// match no point on the curve give nothing.
std::optional<Bytes> rawFromCompressed(ByteView bytes) {
  try {
    return P256PublicKey::fromCompressedRepresentation(bytes).rawRepresentation();
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

// Stricter than the check on stored endpoints: https alone is accepted, and the length is tested
// before the URL is parsed.
bool isInvitationEndpoint(const DirectPairingEndpoint& endpoint) {
  if (endpoint.url.size() > DirectPairingInvitation::maximumURLBytes) return false;
  const auto url = DirectPairingURL::parse(endpoint.url);
  if (!url || !url->scheme || !url->host || url->host->empty()) return false;
  std::string scheme = *url->scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https";
}

void appendText(Bytes& out, std::string_view text, std::size_t limit, const std::string& fieldName) {
  // The length travels in one byte, so 255 is a hard ceiling whatever limit is passed. Without it
  // a text of 300 bytes would be announced as 44.
  if (text.size() > limit || text.size() > 255) throw DirectPairingInvitationError::fieldTooLong(fieldName);
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Turns a read that ran past the end into malformed, so decode can read field after field without
// testing each one.
ByteView need(std::optional<ByteView> read) {
  if (!read) throw DirectPairingInvitationError::malformed();
  return *read;
}

template <class T>
T need(std::optional<T> read) {
  if (!read) throw DirectPairingInvitationError::malformed();
  return *read;
}

// A length of 0 gives an empty text, which is allowed for the display name; decode refuses an
// empty device ID itself.
std::string readText(DirectPairingBinaryReader& reader) {
  const std::uint8_t length = need(reader.readUInt8());
  const std::string text = textOf(need(reader.readBytes(length)));
  if (!UnicodeText::isWellFormedUtf8(text)) throw DirectPairingInvitationError::malformed();
  return text;
}

bool startsWithPrefixIgnoringCase(std::string_view text) {
  const std::string_view prefix = DirectPairingInvitation::prefix;
  if (text.size() < prefix.size()) return false;
  for (std::size_t index = 0; index < prefix.size(); ++index) {
    // Lowers the text but not the prefix, which therefore has to be written in lower case.
    if (std::tolower(static_cast<unsigned char>(text[index])) != prefix[index]) return false;
  }
  return true;
}

}  // namespace

// Binary form carries whole seconds and a short name, so cutting both here lets an invitation
// compare equal to its own decoded copy.
DirectPairingInvitation::DirectPairingInvitation(DeviceID macDeviceID_, std::string macDisplayName_,
                                                 std::vector<DirectPairingEndpoint> endpoints_,
                                                 Bytes tlsCertificateSHA256_, Bytes macAgreementPublicKey_,
                                                 Bytes macIdentityPublicKey_, Bytes pairingCode_, Date expiresAt_)
    : macDeviceID(std::move(macDeviceID_)),
      macDisplayName(truncatedUTF8(macDisplayName_, maximumDisplayNameBytes)),
      endpoints(std::move(endpoints_)),
      tlsCertificateSHA256(std::move(tlsCertificateSHA256_)),
      macAgreementPublicKey(std::move(macAgreementPublicKey_)),
      macIdentityPublicKey(std::move(macIdentityPublicKey_)),
      pairingCode(std::move(pairingCode_)),
      expiresAt(dates::fromWholeSeconds(dates::wholeSecondsSince1970(expiresAt_))) {}

std::string DirectPairingInvitation::tlsCertificateSHA256Hex() const { return Hex::encode(tlsCertificateSHA256); }

// The name's length and the expiry's range are not looked at here; encodedBinary checks them while
// writing. The order of the tests decides which error a caller sees when several fields are bad.
void DirectPairingInvitation::validate(std::optional<Date> now) const {
  if (WhitespaceText::isBlank(macDeviceID.rawValue())) throw DirectPairingInvitationError::invalidMacDeviceID();
  if (macDeviceID.rawValue().size() > maximumDeviceIDBytes) throw DirectPairingInvitationError::fieldTooLong("macDeviceID");
  if (endpoints.empty()) throw DirectPairingInvitationError::missingEndpoints();
  if (endpoints.size() > maximumEndpoints) throw DirectPairingInvitationError::tooManyEndpoints(static_cast<std::int64_t>(endpoints.size()));
  for (const auto& endpoint : endpoints) {
    if (!isInvitationEndpoint(endpoint)) throw DirectPairingInvitationError::invalidEndpoint(endpoint.url);
  }
  if (tlsCertificateSHA256.size() != kPinBytes) throw DirectPairingInvitationError::invalidTLSCertificatePin();
  if (!isRawPublicKey(macAgreementPublicKey)) throw DirectPairingInvitationError::invalidMacAgreementPublicKey();
  if (!isRawPublicKey(macIdentityPublicKey)) throw DirectPairingInvitationError::invalidMacIdentityPublicKey();
  if (pairingCode.size() != pairingCodeByteCount) throw DirectPairingInvitationError::invalidPairingCode();
  if (now && *now >= expiresAt) throw DirectPairingInvitationError::expired(expiresAt);
}

Bytes DirectPairingInvitation::encodedBinary() const {
  // Running this first means the keys below can be rebuilt from their raw form and the endpoint
  // count, at most 8, fits its single byte.
  validate();
  Bytes out(std::begin(kMagic), std::end(kMagic));
  out.push_back(formatVersion);
  const std::int64_t expiry = dates::wholeSecondsSince1970(expiresAt);
  // Must come before the bytes are written, because the shifts below keep the low 32 bits and
  // would silently drop the rest.
  if (expiry < 0 || expiry > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) throw DirectPairingInvitationError::malformed();
  // Shifts of 24, 16, 8 and 0 put the high byte first: an expiry of 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(expiry >> shift));
  out.insert(out.end(), pairingCode.begin(), pairingCode.end());
  out.insert(out.end(), tlsCertificateSHA256.begin(), tlsCertificateSHA256.end());
  // Agreement key first, then identity key, as decode reads them. Both have the same size, so a
  // swap would pass the length and curve checks and go unnoticed.
  for (const Bytes* key : {&macAgreementPublicKey, &macIdentityPublicKey}) {
    const Bytes compressed = P256PublicKey::fromRawRepresentation(*key).compressedRepresentation();
    out.insert(out.end(), compressed.begin(), compressed.end());
  }
  appendText(out, macDeviceID.rawValue(), maximumDeviceIDBytes, "macDeviceID");
  // The constructor cuts the name, but the field is public and may have been changed since, so
  // this call can still throw fieldTooLong.
  appendText(out, macDisplayName, maximumDisplayNameBytes, "macDisplayName");
  out.push_back(static_cast<std::uint8_t>(endpoints.size()));
  for (const auto& endpoint : endpoints) {
    out.push_back(binaryCode(endpoint.kind));
    appendText(out, endpoint.url, maximumURLBytes, "endpoint");
  }
  return out;
}

std::string DirectPairingInvitation::encodedString() const {
  return std::string(prefix) + DirectPairingBase64URL::encode(encodedBinary());
}

DirectPairingInvitation DirectPairingInvitation::decode(std::string_view text) {
  const std::string trimmed = WhitespaceText::trimmed(text);
  // An ASCII comparison: a text whose first characters only fold to the prefix under Unicode
  // rules is not one this system wrote.
  if (!startsWithPrefixIgnoringCase(trimmed)) throw DirectPairingInvitationError::invalidPrefix();
  // The prefix is cut by its length, not its spelling, since it may have arrived in other letter
  // cases. Bad base64url and an empty remainder both end as malformed.
  const auto binary = DirectPairingBase64URL::decode(std::string_view(trimmed).substr(prefix.size()));
  if (!binary) throw DirectPairingInvitationError::malformed();
  return decode(ByteView(*binary));
}

// The views read here point into the caller's bytes, and the invitation gets its own copies at the
// end, so it does not depend on that buffer afterwards.
DirectPairingInvitation DirectPairingInvitation::decode(ByteView binary) {
  DirectPairingBinaryReader reader(binary);
  const auto magic = reader.readBytes(sizeof kMagic);
  if (!magic || !std::equal(magic->begin(), magic->end(), std::begin(kMagic))) throw DirectPairingInvitationError::malformed();
  const std::uint8_t version = need(reader.readUInt8());
  // Checked before the remaining fields are read, so a code of another version is reported as such
  // even if its layout differs from this one.
  if (version != formatVersion) throw DirectPairingInvitationError::unsupportedVersion(version);
  const std::uint32_t expiry = need(reader.readUInt32());
  const ByteView code = need(reader.readBytes(pairingCodeByteCount));
  const ByteView pin = need(reader.readBytes(kPinBytes));
  const ByteView agreementKey = need(reader.readBytes(P256PublicKey::compressedSize));
  const ByteView identityKey = need(reader.readBytes(P256PublicKey::compressedSize));
  const std::string deviceID = readText(reader);
  const std::string displayName = readText(reader);
  const std::uint8_t count = need(reader.readUInt8());

  // Keys are decoded after the count has been read, so a code cut short before that point is
  // reported as malformed, not as having a bad key.
  const auto agreementRaw = rawFromCompressed(agreementKey);
  if (!agreementRaw) throw DirectPairingInvitationError::invalidMacAgreementPublicKey();
  const auto identityRaw = rawFromCompressed(identityKey);
  if (!identityRaw) throw DirectPairingInvitationError::invalidMacIdentityPublicKey();
  // A count of 0 passes here, skips the loop and is refused by validate() as missingEndpoints.
  if (count > maximumEndpoints) throw DirectPairingInvitationError::tooManyEndpoints(count);

  std::vector<DirectPairingEndpoint> endpoints;
  for (std::uint8_t index = 0; index < count; ++index) {
    const std::uint8_t kindCode = need(reader.readUInt8());
    // Read before the kind is judged so that the error can carry the URL text. A URL of 201 to 255
    // bytes can be read here and is then refused by validate().
    std::string url = readText(reader);
    const auto kind = endpointKindFromBinaryCode(kindCode);
    if (!kind || !DirectPairingURL::isURL(url)) throw DirectPairingInvitationError::invalidEndpoint(url);
    endpoints.push_back({*kind, std::move(url)});
  }
  // Extra bytes after the last endpoint would otherwise be ignored, and different codes could
  // decode to the same invitation.
  if (reader.remaining() != 0) throw DirectPairingInvitationError::malformed();
  if (deviceID.empty()) throw DirectPairingInvitationError::invalidMacDeviceID();

  // A name of 65 to 255 bytes is accepted and cut by the constructor, so encoding the result again
  // need not give the bytes that were read.
  DirectPairingInvitation invitation(DeviceID(deviceID), displayName, std::move(endpoints), Bytes(pin.begin(), pin.end()),
                                     *agreementRaw, *identityRaw, Bytes(code.begin(), code.end()),
                                     dates::fromWholeSeconds(expiry));
  // No date is passed, so an expired code still decodes; the caller has to validate again with the
  // current time.
  invitation.validate();
  return invitation;
}

std::string DirectPairingInvitation::truncatedUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string kept;
  for (const std::string& character : UnicodeText::characters(text)) {
    // Stops at the first character that does not fit, even if a later one would. With 63 of 64
    // bytes used, a two-byte character ends the name at 63.
    if (kept.size() + character.size() > maxBytes) break;
    kept += character;
  }
  return kept;
}

}  // namespace kestrova
