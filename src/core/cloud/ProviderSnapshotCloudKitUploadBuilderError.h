#pragma once

#include <exception>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// Why a snapshot did not become an upload. what() is the text shown:
//   missingRoot           "ProviderSnapshot root <root> is missing"
//   missingCachedContent  "ProviderSnapshot item <item> is materialized but has no cached content"
//   missingContentHash    "ProviderSnapshot item <item> is materialized but has no content hash"
//   invalidRecordValue    "ProviderSnapshot <root|item> <id> cannot become a record: <reason>"
//   invalidKeyMaterial    "Root key material needs <what it lacked>"
// The builder raises missingRoot, missingContentHash and invalidRecordValue; a cached file that is
// not there fails with the exporter's or the file system's own error instead.
class ProviderSnapshotCloudKitUploadBuilderError : public std::exception {
 public:
  enum class Case { missingRoot, missingCachedContent, missingContentHash, invalidRecordValue, invalidKeyMaterial };

  static ProviderSnapshotCloudKitUploadBuilderError missingRoot(const RootID& rootID);
  static ProviderSnapshotCloudKitUploadBuilderError missingCachedContent(const ItemID& itemID);
  static ProviderSnapshotCloudKitUploadBuilderError missingContentHash(const ItemID& itemID);
  // `subject` is "root <id>" or "item <id>".
  static ProviderSnapshotCloudKitUploadBuilderError invalidRecordValue(const std::string& subject,
                                                                       const std::string& reason);
  static ProviderSnapshotCloudKitUploadBuilderError invalidKeyMaterial(const std::string& lacking);

  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ProviderSnapshotCloudKitUploadBuilderError& left,
                         const ProviderSnapshotCloudKitUploadBuilderError& right) {
    return left.case_ == right.case_ && left.description_ == right.description_;
  }

 private:
  ProviderSnapshotCloudKitUploadBuilderError(Case errorCase, std::string description)
      : case_(errorCase), description_(std::move(description)) {}

  Case case_;
  std::string description_;
};

}  // namespace kestrova
