// Page data, all integers big-endian; the trailing text has no length and runs to the end:
//
//   first   (no bytes at all)
//   local   "KVP1" | 0x01 | K u16 | sort key (K bytes) | item identifier, UTF-8, at least 1 byte
//   remote  "KVP1" | 0x02 | listing generation i64 | cursor text, at least 1 byte

#include "core/v3/V3PageToken.h"

#include <algorithm>

#include "platform/diagnostics/Precondition.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

constexpr std::uint8_t kLocalKind = 1;
constexpr std::uint8_t kRemoteKind = 2;
constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kGenerationBytes = 8;
constexpr std::size_t kSortKeyLengthBytes = 2;

void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

V3PageToken V3PageToken::local(Bytes sortKey, ItemID itemID) {
  KESTROVA_PRECONDITION(sortKey.size() <= 0xFFFF, "a page token sort key must be shorter than 65536 bytes");
  V3PageToken token;
  token.value_.emplace<Local>(std::move(sortKey), std::move(itemID));
  return token;
}

V3PageToken V3PageToken::remote(V3Cursor cursor, std::int64_t listingGeneration) {
  V3PageToken token;
  token.value_.emplace<Remote>(std::move(cursor), listingGeneration);
  return token;
}

V3PageToken::V3PageToken(ByteView pageData) {
  if (pageData.size() < kKindOffset + 2) return;
  if (!std::equal(magic.begin(), magic.end(), pageData.begin())) return;
  const std::uint8_t kind = pageData[kKindOffset];
  const ByteView rest = pageData.subspan(kKindOffset + 1);

  if (kind == kRemoteKind) {
    if (rest.size() < kGenerationBytes + 1) return;
    std::uint64_t generation = 0;
    for (const std::uint8_t byte : rest.first(kGenerationBytes)) generation = (generation << 8) | byte;
    const std::string_view text = viewOf(rest.subspan(kGenerationBytes));
    // The cursor alphabet is ASCII, so the cursor check also settles well-formed UTF-8.
    auto cursor = V3Cursor::fromRawValue(std::string(text));
    if (!cursor) return;
    value_.emplace<Remote>(std::move(*cursor), static_cast<std::int64_t>(generation));
    return;
  }

  if (kind == kLocalKind) {
    if (rest.size() < kSortKeyLengthBytes) return;
    const std::size_t keyLength = (std::size_t{rest[0]} << 8) | rest[1];
    if (kSortKeyLengthBytes + keyLength >= rest.size()) return;
    const ByteView sortKey = rest.subspan(kSortKeyLengthBytes, keyLength);
    const std::string_view itemText = viewOf(rest.subspan(kSortKeyLengthBytes + keyLength));
    if (!UnicodeText::isWellFormedUtf8(itemText)) return;
    value_.emplace<Local>(Bytes(sortKey.begin(), sortKey.end()), ItemID(std::string(itemText)));
  }
}

Bytes V3PageToken::pageData() const {
  if (isFirst()) return {};
  Bytes out(magic.begin(), magic.end());
  if (const Remote* remoteToken = asRemote()) {
    out.push_back(kRemoteKind);
    const auto generation = static_cast<std::uint64_t>(remoteToken->listingGeneration);
    for (std::size_t shift = kGenerationBytes; shift-- > 0;) out.push_back(static_cast<std::uint8_t>(generation >> (shift * 8)));
    appendText(out, remoteToken->cursor.rawValue());
    return out;
  }
  const Local& localToken = *asLocal();
  out.push_back(kLocalKind);
  out.push_back(static_cast<std::uint8_t>(localToken.sortKey.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(localToken.sortKey.size() & 0xFF));
  out.insert(out.end(), localToken.sortKey.begin(), localToken.sortKey.end());
  appendText(out, localToken.itemID.rawValue());
  return out;
}

}  // namespace kestrova
