#pragma once

#include <exception>

namespace kestrova {

// Refusals of the phone-side store that its callers act on. Equal by case; what() is the case name.
class ProviderLocalIndexError : public std::exception {
 public:
  enum class Case {
    fpAnchorExpired,  // fpChanges after a position below fpFloor
    staleListing,     // writePage for a listing that is not current or can take no more pages
    pageMismatch,     // writePage with a page that does not belong to the folder
  };

  explicit ProviderLocalIndexError(Case errorCase) : case_(errorCase) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const ProviderLocalIndexError& left, const ProviderLocalIndexError& right) {
    return left.case_ == right.case_;
  }

 private:
  Case case_;
};

}  // namespace kestrova
