#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/ItemKind.h"
#include "platform/time/Date.h"

namespace kestrova {

// Text that names one version of a file's content. The strong tag is the content hash itself; the
// weak tag, for a file without a known hash, is "weak-v1:<size>:<whole seconds of mtime>". Any text
// that does not start with "weak-v1:" counts as strong. Pure functions; none of them fails.
class ProviderContentVersionTag {
 public:
  static constexpr std::string_view weakPrefix = "weak-v1:";

  struct WeakParts {
    std::int64_t size;
    std::int64_t modifiedAtSeconds;
    friend bool operator==(const WeakParts&, const WeakParts&) = default;
  };

  // Seconds since 1970, rounded toward minus infinity.
  static std::int64_t wholeSeconds(Date date);
  static std::string weak(std::int64_t size, Date modifiedAt);
  static bool isWeak(std::string_view tag);
  // Exactly two base-10 pieces (optional sign, digits only, within int64); the size not negative.
  static std::optional<WeakParts> parseWeak(std::string_view tag);
  // True when `tag` is a weak tag for this size and a date within one second of its seconds.
  static bool weakTag(std::string_view tag, std::int64_t matchesSize, Date modifiedAt);
  static bool weakMatches(std::int64_t size, Date modifiedAt, std::int64_t otherSize, Date otherModifiedAt);
  // Both hashes present: the texts decide. One present: false. None: weakMatches. An empty hash
  // counts as present.
  static bool matches(const std::optional<std::string>& hash, std::int64_t size, Date modifiedAt,
                      const std::optional<std::string>& otherHash, std::int64_t otherSize, Date otherModifiedAt);
  // A non-empty hash; else the weak tag of a file; else (folder, package) nothing.
  static std::optional<std::string> baseTag(const std::optional<std::string>& hash, ItemKind kind, std::int64_t size,
                                            Date modifiedAt);
};

}  // namespace kestrova
