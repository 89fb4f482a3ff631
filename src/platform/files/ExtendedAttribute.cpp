/*
 * Thin wrappers over getxattr and setxattr that differ in how they fail: a read that fails for
 * whatever reason gives nothing, a write throws.
 */
#include "platform/files/ExtendedAttribute.h"

#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

namespace kestrova {

std::optional<std::string> ExtendedAttribute::read(const std::filesystem::path& path, const std::string& name,
                                                   std::size_t maxBytes) {
  std::string value(maxBytes, '\0');
  // Given a size of 0, getxattr reports the value's length without copying it, and the resize
  // below would then produce that many zero bytes; hence the minimum of 1 for maxBytes.
  const ssize_t length = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
  if (length < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(length));
  return value;
}

void ExtendedAttribute::write(const std::filesystem::path& path, const std::string& name, std::string_view value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "setxattr " + name + " on " + path.string());
  }
}

}  // namespace kestrova
