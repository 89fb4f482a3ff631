#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova {

// A Unicode operation that could not be carried out. Well-formed or not, text never causes one by
// its content: only the library failing (its data missing, memory exhausted) or a text beyond the
// library's 2 GiB reach does.
class UnicodeError : public std::runtime_error {
 public:
  enum class Case { libraryFailure, textTooLong };

  // "Unicode library failure in <operation>: <library error name>"
  static UnicodeError libraryFailure(std::string_view operation, std::string_view errorName);
  // "Text too long for Unicode processing: <byteCount> bytes"
  static UnicodeError textTooLong(std::size_t byteCount);

  Case errorCase() const { return case_; }

 private:
  UnicodeError(Case errorCase, const std::string& message) : std::runtime_error(message), case_(errorCase) {}
  Case case_;
};

}  // namespace kestrova
