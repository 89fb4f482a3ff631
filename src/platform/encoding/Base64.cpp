/*
 * Converts bytes to Base64 text and back, in the standard alphabet with padding and the URL
 * alphabet without it. Encoding computes the exact output size first and then fills it in place;
 * both decoders end in decodeSymbols, which sees no padding. For the standard alphabet
 * Base64Blocks handles a leading stretch and reports how far it got, and the plain loops go on
 * from there.
 */
#include "platform/encoding/Base64.h"

#include <array>

#include "platform/encoding/Base64Blocks.h"

namespace kestrova {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::size_t encodedSize(std::size_t bytes, bool pad) {
  // Five bytes take 8 characters padded, and 7 unpadded: 4 for the whole group and 3 for the two
  // bytes left.
  return pad ? (bytes + 2) / 3 * 4 : bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

// Writes the encoding of `bytes` to `out`, which has room for encodedSize(bytes.size(), pad).
void encodeTo(char* out, ByteView bytes, std::string_view alphabet, bool pad) {
  const std::uint8_t* in = bytes.data();
  const std::size_t whole = bytes.size() / 3 * 3;
  // The standard alphabet's bulk goes by blocks; the rest group by group.
  std::size_t start = 0;
  // Compares addresses, not letters, so the block path is taken only when the caller passes
  // kStandardAlphabet itself.
  if (alphabet.data() == kStandardAlphabet.data()) {
    start = Base64Blocks::encode(in, whole, out);
    out += start / 3 * 4;
  }
  for (std::size_t index = start; index < whole; index += 3, out += 4) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: 4D 61 6E gives 19, 22, 5
    // and 46, written TWFu.
    const std::uint32_t group = (std::uint32_t{in[index]} << 16) | (std::uint32_t{in[index + 1]} << 8) | in[index + 2];
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = alphabet[(group >> 6) & 63];
    out[3] = alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest == 0) return;
  // The one or two bytes left over sit at the top of the group with zeros below. A lone 4D gives
  // the indexes 19 and 16, so TQ, plus two padding signs when pad is set.
  const std::uint32_t group = (std::uint32_t{in[whole]} << 16) | (rest == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
  *out++ = alphabet[group >> 18];
  *out++ = alphabet[(group >> 12) & 63];
  if (rest == 2) *out++ = alphabet[(group >> 6) & 63];
  if (pad) {
    *out++ = '=';
    if (rest == 1) *out++ = '=';
  }
}

std::string encodeWith(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out(encodedSize(bytes.size(), pad), '\0');
  encodeTo(out.data(), bytes, alphabet, pad);
  return out;
}

std::array<std::int8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // Each byte outside the alphabet keeps -1, including the padding sign, so a misplaced one is
  // refused like other foreign symbols.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

// Decodes unpadded symbols into `out` (replacing its contents); `text` holds only the symbols.
bool decodeSymbols(std::string_view text, const std::array<std::int8_t, 256>& table, bool standard, Bytes& out) {
  // One symbol left over carries six bits, too few for a byte, so no encoding has such a length.
  if (text.size() % 4 == 1) return false;
  const std::size_t wholeGroups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  // Two leftover symbols yield one byte and three yield two.
  out.resize(wholeGroups * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t* to = out.data();
  // The standard alphabet's bulk goes by blocks; the rest group by group.
  std::size_t firstGroup = 0;
  if (standard) {
    const auto blocks = Base64Blocks::decode(in, wholeGroups * 4, to);
    if (!blocks.valid) return false;
    firstGroup = blocks.consumed / 4;
    in += blocks.consumed;
    to += firstGroup * 3;
  }
  for (std::size_t group = firstGroup; group < wholeGroups; ++group, in += 4, to += 3) {
    const std::int32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // A symbol outside the alphabet is -1, whose sign bit survives the OR.
    if ((a | b | c | d) < 0) return false;
    const auto bits = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<std::uint8_t>(bits >> 16);
    to[1] = static_cast<std::uint8_t>(bits >> 8);
    to[2] = static_cast<std::uint8_t>(bits);
  }
  if (rest == 0) return true;
  std::uint32_t bits = 0;
  for (std::size_t index = 0; index < rest; ++index) {
    const std::int32_t value = table[in[index]];
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  // Leftover bits must be zero, so that every byte string has exactly one encoding.
  const int leftover = static_cast<int>(rest * 6 % 8);
  // Two symbols hold 12 bits, 4 of them spare; three hold 18, with 2 spare. TQ ends in four zero
  // bits and decodes to 4D, while TR leaves a one bit there and is refused.
  if ((bits & ((1u << leftover) - 1)) != 0) return false;
  bits >>= leftover;
  if (rest == 3) *to++ = static_cast<std::uint8_t>(bits >> 8);
  *to = static_cast<std::uint8_t>(bits);
  return true;
}

const std::array<std::int8_t, 256>& standardTable() {
  static const auto table = reverseTable(kStandardAlphabet);
  return table;
}

}  // namespace

std::string Base64::encode(ByteView bytes) { return encodeWith(bytes, kStandardAlphabet, true); }

// The bytes must not lie inside out, since the resize can move its storage.
void Base64::appendEncoded(std::string& out, ByteView bytes) {
  const std::size_t start = out.size();
  out.resize(start + encodedSize(bytes.size(), true));
  encodeTo(out.data() + start, bytes, kStandardAlphabet, true);
}

void Base64::appendEncoded(Bytes& out, ByteView bytes) {
  const std::size_t start = out.size();
  out.resize(start + encodedSize(bytes.size(), true));
  encodeTo(reinterpret_cast<char*>(out.data() + start), bytes, kStandardAlphabet, true);
}

// The caller provides the room, four characters for each started group of three bytes; no
// terminating zero is written.
void Base64::encodeInto(ByteView bytes, char* out) { encodeTo(out, bytes, kStandardAlphabet, true); }

std::string Base64::encodeURL(ByteView bytes) { return encodeWith(bytes, kURLAlphabet, false); }

// A length that is not a multiple of four leaves out untouched, but a later failure can leave it
// resized and partly filled, so its contents count only after true. At most two padding signs are
// stripped; a third stays in the text and fails as a foreign symbol.
bool Base64::decodeInto(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeSymbols(text.substr(0, text.size() - padding), standardTable(), true, out);
}

std::optional<Bytes> Base64::decode(std::string_view text) {
  Bytes out;
  if (!decodeInto(text, out)) return std::nullopt;
  return out;
}

// Padding is not stripped here, so padded text is refused.
std::optional<Bytes> Base64::decodeURL(std::string_view text) {
  static const auto table = reverseTable(kURLAlphabet);
  Bytes out;
  if (!decodeSymbols(text, table, false, out)) return std::nullopt;
  return out;
}

}  // namespace kestrova
