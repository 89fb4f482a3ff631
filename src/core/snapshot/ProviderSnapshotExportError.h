#pragma once

#include <exception>
#include <string>
#include <variant>

#include "core/records/Identifier.h"

namespace kestrova {

// Why building or hydrating a snapshot directory failed, or why an export ended unfinished.
// Compared by case and payload; what() is the case name and its value.
class ProviderSnapshotExportError : public std::exception {
 public:
  enum class Case { invalidCachedContentPath, missingRootItem, missingDownloadedContent, stopped };

  // The offending path text; empty when the item has no cached-content path.
  static ProviderSnapshotExportError invalidCachedContentPath(std::string path);
  static ProviderSnapshotExportError missingRootItem(RootID rootID);
  static ProviderSnapshotExportError missingDownloadedContent(ItemID itemID);
  // The export heard a stop request before it wrote anything; its value is empty.
  static ProviderSnapshotExportError stopped();

  Case errorCase() const { return case_; }
  // The path text, root ID text or item ID text the error carries.
  const std::string& value() const { return value_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const ProviderSnapshotExportError& left, const ProviderSnapshotExportError& right) {
    return left.case_ == right.case_ && left.value_ == right.value_;
  }

 private:
  ProviderSnapshotExportError(Case errorCase, std::string value);

  Case case_;
  std::string value_;
  std::string message_;
};

}  // namespace kestrova
