/*
 * Derives an item's content path from its ID alone and accepts a given path only when it equals
 * that result. resolve makes this comparison before it touches the file system, then checks the
 * contents folder itself.
 */
#include "phone/lan/DirectLanCachedContentPath.h"

#include <cerrno>
#include <system_error>

#include "core/snapshot/ProviderItemNameSafety.h"
#include "core/snapshot/ProviderSnapshotExportError.h"

namespace kestrova {

std::optional<std::string> DirectLanCachedContentPath::forItem(const ItemID& itemID) {
  return ProviderItemNameSafety::cachedContentPath(itemID);
}

bool DirectLanCachedContentPath::isCanonical(const std::string& path, const ItemID& itemID) {
  const auto canonical = forItem(itemID);
  return canonical && *canonical == path;
}

std::filesystem::path DirectLanCachedContentPath::resolve(const std::string& path, const ItemID& itemID,
                                                          const std::filesystem::path& folder) {
  if (!isCanonical(path, itemID)) throw ProviderSnapshotExportError::invalidCachedContentPath(path);
  const auto contents = folder / ProviderItemNameSafety::contentsDirectory;
  // symlink_status looks at the entry itself instead of following it. The error_code form does not
  // throw for a missing folder, which passes this check.
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(contents, error))) {
    throw std::system_error(ELOOP, std::generic_category(), "refusing a symbolic link as " + contents.string());
  }
  return folder / path;
}

}  // namespace kestrova
