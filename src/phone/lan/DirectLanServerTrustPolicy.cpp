#include "phone/lan/DirectLanServerTrustPolicy.h"

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

bool isWhiteSpaceOrNewline(char32_t scalar) {
  if (scalar == U' ' || (scalar >= U'\t' && scalar <= U'\r') || scalar == U'\u0085') return true;
  const auto category = UnicodeText::generalCategory(scalar);
  return category == UnicodeGeneralCategory::spaceSeparator || category == UnicodeGeneralCategory::lineSeparator ||
         category == UnicodeGeneralCategory::paragraphSeparator;
}

// The pin with white space and line breaks cut from both ends; inner white space stays, so that a
// tab inside a pin makes it invalid rather than silently vanishing.
std::string_view trimmedWhiteSpaceAndNewlines(std::string_view text) {
  while (!text.empty()) {
    const auto first = UnicodeText::scalarAt(text, 0);
    if (!first.wellFormed || !isWhiteSpaceOrNewline(first.scalar)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto last = UnicodeText::scalarAt(text, start);
    if (!last.wellFormed || last.length != text.size() - start || !isWhiteSpaceOrNewline(last.scalar)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::optional<std::string> DirectLanServerTrustPolicy::normalizedPinnedCertificateSHA256Hex() const {
  if (!pinnedCertificateSHA256Hex) return std::nullopt;
  std::string kept;
  for (const char c : trimmedWhiteSpaceAndNewlines(*pinnedCertificateSHA256Hex)) {
    if (c != ':' && c != ' ') kept += c;
  }
  if (kept.empty()) return std::nullopt;
  return UnicodeText::lowercased(kept);
}

void DirectLanServerTrustPolicy::validate() const {
  const auto normalized = normalizedPinnedCertificateSHA256Hex();
  if (!normalized) return;
  if (normalized->size() != 64 || normalized->find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw DirectLanServerTrustPolicyError::invalidPinnedCertificateSHA256Hex(*pinnedCertificateSHA256Hex);
  }
}

std::string DirectLanServerTrustPolicy::sha256Hex(ByteView bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

bool DirectLanServerTrustPolicy::matches(ByteView certificateDERData) const {
  if (!pinnedCertificateSHA256Hex) return false;
  validate();
  const auto normalized = normalizedPinnedCertificateSHA256Hex();
  return normalized && sha256Hex(certificateDERData) == *normalized;
}

std::optional<ByteView> DirectLanServerTrustPolicy::leafCertificate(const std::vector<Bytes>& chainDER) {
  if (chainDER.empty()) return std::nullopt;
  return ByteView(chainDER.front());
}

bool DirectLanServerTrustPolicy::matchesLeafCertificate(const std::vector<Bytes>& chainDER) const {
  if (!pinnedCertificateSHA256Hex) return false;
  validate();
  if (!requiresPinnedCertificate()) return false;
  const auto leaf = leafCertificate(chainDER);
  return leaf && matches(*leaf);
}

bool DirectLanServerTrustPolicy::acceptsPeer(const std::vector<Bytes>& chainDER) const noexcept {
  try {
    return matchesLeafCertificate(chainDER);
  } catch (...) {
    return false;
  }
}

JsonValue encodeJson(const DirectLanServerTrustPolicy& policy, const JsonFormat& format) {
  return JsonObjectBuilder(format).addIfPresent("pinnedCertificateSHA256Hex", policy.pinnedCertificateSHA256Hex).build();
}

DirectLanServerTrustPolicy decodeJson(const JsonReader& reader, JsonTag<DirectLanServerTrustPolicy>) {
  const auto pin = reader.member("pinnedCertificateSHA256Hex");
  if (!pin || pin->isNull()) return {};
  return {pin->get<std::string>()};
}

}  // namespace kestrova
