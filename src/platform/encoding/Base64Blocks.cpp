#include "platform/encoding/Base64Blocks.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova {

#if defined(__x86_64__)
namespace {

bool hasWideVectors() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// Each 32-bit lane gets its 3 bytes b0 b1 b2 as the bytes b1 b0 b2 b1, so that the two 16-bit
// halves read b0b1 and b1b2 big-endian: the four 6-bit values then sit at fixed bit positions.
__attribute__((target("avx2"))) __m256i sextets(__m256i spread) {
  // Low half: s0 at bits 15..10, s1 at 9..4; high half: s2 at 11..6, s3 at 5..0. A high multiply
  // moves s0 and s2 to the bottom of their half, a low multiply s1 and s3 to its top byte.
  const __m256i s0s2 = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
  const __m256i s1s3 = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(s0s2, s1s3);
}

// Values 0..63 to their symbols: each range of the alphabet is its value plus a fixed offset,
// looked up by a small class number (13 for A-Z, 0 for a-z, 1..10 for the digits, 11 "+", 12 "/").
__attribute__((target("avx2"))) __m256i symbols(__m256i values) {
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
  range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

__attribute__((target("avx2"))) std::size_t encodeWide(const std::uint8_t* in, std::size_t size, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  std::size_t done = 0;
  // Each half loads 16 bytes and uses 12: the second half reads 4 bytes past the block.
  while (size - done >= 28) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i block = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols(sextets(block)));
    done += 24;
    out += 32;
  }
  return done;
}

__attribute__((target("avx2"))) Base64Blocks::Decoded decodeWide(const std::uint8_t* in, std::size_t size,
                                                                  std::uint8_t* out) {
  // A symbol is valid when the classes of its low and of its high nibble share no bit: the high
  // nibble picks a class (2, 3, 4-and-6, 5-and-7, or 16 for "never"), the low nibble lists the
  // classes in which it is not a symbol.
  const __m256i invalidWithLow = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                                  0x1a, 0x1b, 0x1b, 0x1b, 0x1a,  //
                                                  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                                  0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i classOfHigh = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10,  //
                                               0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10);
  // Symbol to value by the high nibble ("/" shares its nibble with "+" and is moved to index 1).
  const __m256i offsetOfHigh = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // The four values of a group, big-endian in 24 bits, then the three bytes of each lane together.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  while (size - done >= 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(invalidWithLow, low), _mm256_shuffle_epi8(classOfHigh, high))) {
      return {done, false};
    }
    const __m256i index = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsetOfHigh, index));
    // Pairs to 12 bits (a * 64 + b), pairs of those to 24 bits (ab * 4096 + cd).
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(groups, gather);
    // The lower lane's 12 bytes (its store runs 4 bytes over, into the upper lane's place), then
    // the upper lane's 12 as 8 and 4.
    const __m128i upperLane = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), upperLane);
    const auto lastFour = static_cast<std::uint32_t>(_mm_extract_epi32(upperLane, 2));
    std::memcpy(out + 20, &lastFour, sizeof lastFour);
    done += 32;
    out += 24;
  }
  return {done, true};
}

}  // namespace

std::size_t Base64Blocks::encode(const std::uint8_t* in, std::size_t size, char* out) {
  return hasWideVectors() ? encodeWide(in, size, out) : 0;
}

Base64Blocks::Decoded Base64Blocks::decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  return hasWideVectors() ? decodeWide(in, size, out) : Decoded{};
}

#else

std::size_t Base64Blocks::encode(const std::uint8_t*, std::size_t, char*) { return 0; }
Base64Blocks::Decoded Base64Blocks::decode(const std::uint8_t*, std::size_t, std::uint8_t*) { return {}; }

#endif

}  // namespace kestrova
