#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Small named values stored with a file. Linux accepts only namespaced names, so callers pass
// names such as "user.something"; a bare name fails with EOPNOTSUPP. Symbolic links are followed,
// as for any file access.
class ExtendedAttribute {
 public:
  // At most `maxBytes` (at least 1) bytes of the value. Nothing when the file or the attribute is missing, the
  // value is longer than `maxBytes`, or the file system keeps no such attributes. Never throws.
  static std::optional<std::string> read(const std::filesystem::path& path, const std::string& name,
                                         std::size_t maxBytes);

  // Creates or replaces the value. Throws std::system_error naming the path.
  static void write(const std::filesystem::path& path, const std::string& name, std::string_view value);
};

}  // namespace kestrova
