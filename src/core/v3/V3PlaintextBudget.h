#pragma once

#include <cstdint>
#include <exception>

#include "core/v3/V3Cursor.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {

// Fills one answer page up to a plaintext byte ceiling. Every size is the length of a record's JSON
// as V3Protocol::encode writes it. A page starts from the encoded empty answer (for list and search
// answers with the continuation set to longestCursor(), so any real continuation fits) plus the
// envelope; each element is then admitted in page order with its elementSize until admit() refuses,
// which ends the page with a continuation. The first element is always admitted, so every page
// makes progress. Sums saturate instead of overflowing. Never throws.
class V3PlaintextBudget {
 public:
  // The text {"result": before a result and the closing brace after it.
  static constexpr std::int64_t resultWrapperBytes = 11;
  // The size given to a record that cannot be encoded: it never fits beside another element.
  static constexpr std::int64_t unencodableSize = 0x1FFFFFFFFFFFFFFF;

  // The longest cursor there can be: 256 capital letters A.
  static const V3Cursor& longestCursor();

  // Bytes of `record`'s JSON; unencodableSize when encoding fails.
  template <class Record>
  static std::int64_t size(const Record& record) noexcept {
    try {
      return static_cast<std::int64_t>(V3Protocol::encode(record).size());
    } catch (const std::exception&) {
      return unencodableSize;
    }
  }
  // size() plus the comma that separates the record from its neighbour in an array.
  template <class Record>
  static std::int64_t elementSize(const Record& record) noexcept {
    return size(record) + 1;
  }

  // used = size(emptyAnswer) + resultWrapperBytes + reserve; entries = 0.
  template <class Answer>
  V3PlaintextBudget(std::int64_t limit, const Answer& emptyAnswer, std::int64_t reserve = 0) noexcept
      : limit_(limit), used_(saturatingAdd(saturatingAdd(size(emptyAnswer), resultWrapperBytes), reserve)) {}

  // Admits one more element of `elementBytes` unless one was admitted already and the total would
  // pass the limit (a total equal to the limit fits). A refusal changes nothing.
  bool admit(std::int64_t elementBytes) noexcept;

  // Replaces the size of an admitted element. Refused, changing nothing, when the new total passes
  // the limit and more than one element is admitted; with a single element it always succeeds.
  bool resize(std::int64_t oldBytes, std::int64_t newBytes) noexcept;

  std::int64_t limit() const { return limit_; }
  std::int64_t used() const { return used_; }
  std::int64_t entries() const { return entries_; }

 private:
  static std::int64_t saturatingAdd(std::int64_t left, std::int64_t right) noexcept;

  std::int64_t limit_;
  std::int64_t used_;
  std::int64_t entries_ = 0;
};

}  // namespace kestrova
