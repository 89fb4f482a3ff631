#pragma once

#include <exception>

namespace kestrova {

// Failures of the V3 text forms while a body is decoded. Never sent as itself: request decoding
// maps it to a V3Error.
class V3WireFormatError : public std::exception {
 public:
  enum class Case { malformedAnchor, malformedFolderVersion, malformedCursor, responseShape };

  explicit V3WireFormatError(Case errorCase) : case_(errorCase) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const V3WireFormatError& left, const V3WireFormatError& right) {
    return left.case_ == right.case_;
  }

 private:
  Case case_;
};

}  // namespace kestrova
