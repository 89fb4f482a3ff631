/*
 * Builds the import's errors. Each factory hands a case and a file name to the private
 * constructor, which composes the log text once, so what() only returns a stored string.
 */
#include "phone/store/LegacySnapshotImportError.h"

#include <utility>

namespace kestrova {

namespace {

std::string describe(LegacySnapshotImportError::Case errorCase, const std::string& file) {
  switch (errorCase) {
    case LegacySnapshotImportError::Case::malformed:
      return "malformed " + file;
    case LegacySnapshotImportError::Case::valueTooLarge:
      return "valueTooLarge " + file;
    case LegacySnapshotImportError::Case::interrupted:
      break;
  }
  return "interrupted";
}

}  // namespace

// Members initialise in declaration order, so file_ already holds the name when describe reads it.
// Passing the parameter there instead would read a moved-from string.
LegacySnapshotImportError::LegacySnapshotImportError(Case errorCase, std::string file)
    : case_(errorCase), file_(std::move(file)), description_(describe(errorCase, file_)) {}

LegacySnapshotImportError LegacySnapshotImportError::malformed(std::string file) {
  return LegacySnapshotImportError(Case::malformed, std::move(file));
}

LegacySnapshotImportError LegacySnapshotImportError::valueTooLarge(std::string file) {
  return LegacySnapshotImportError(Case::valueTooLarge, std::move(file));
}

LegacySnapshotImportError LegacySnapshotImportError::interrupted() {
  return LegacySnapshotImportError(Case::interrupted, "");
}

}  // namespace kestrova
