/*
 * Builds each export error through a named factory; all of them use the private constructor, which
 * composes the what() text in advance.
 */
#include "core/snapshot/ProviderSnapshotExportError.h"

namespace kestrova {
namespace {

const char* nameOf(ProviderSnapshotExportError::Case errorCase) {
  switch (errorCase) {
    case ProviderSnapshotExportError::Case::invalidCachedContentPath:
      return "invalidCachedContentPath";
    case ProviderSnapshotExportError::Case::missingRootItem:
      return "missingRootItem";
    case ProviderSnapshotExportError::Case::missingDownloadedContent:
      return "missingDownloadedContent";
    case ProviderSnapshotExportError::Case::stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new case is not named here.
  return "unknown";
}

}  // namespace

// Members are initialised in declaration order, so message_ must stay declared after value_, which
// it reads. A stop, with its empty value, reads "stopped()".
ProviderSnapshotExportError::ProviderSnapshotExportError(Case errorCase, std::string value)
    : case_(errorCase), value_(std::move(value)), message_(std::string(nameOf(errorCase)) + "(" + value_ + ")") {}

ProviderSnapshotExportError ProviderSnapshotExportError::invalidCachedContentPath(std::string path) {
  return ProviderSnapshotExportError(Case::invalidCachedContentPath, std::move(path));
}

ProviderSnapshotExportError ProviderSnapshotExportError::missingRootItem(RootID rootID) {
  return ProviderSnapshotExportError(Case::missingRootItem, rootID.rawValue());
}

ProviderSnapshotExportError ProviderSnapshotExportError::missingDownloadedContent(ItemID itemID) {
  return ProviderSnapshotExportError(Case::missingDownloadedContent, itemID.rawValue());
}

ProviderSnapshotExportError ProviderSnapshotExportError::stopped() {
  return ProviderSnapshotExportError(Case::stopped, "");
}

}  // namespace kestrova
