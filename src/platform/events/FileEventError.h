#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Failures of the file-event stream.
class FileEventError : public std::exception {
 public:
  enum class Case {
    unavailable,  // "file events unavailable: <reason>" (no inotify instance could be made)
    watchFailed,  // "cannot watch <path>: <reason>"
  };

  static FileEventError unavailable(int errorNumber);
  static FileEventError watchFailed(const std::string& path, int errorNumber);

  Case errorCase() const { return case_; }
  int errorNumber() const { return errorNumber_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  FileEventError(Case errorCase, int errorNumber, std::string message)
      : case_(errorCase), errorNumber_(errorNumber), message_(std::move(message)) {}

  Case case_;
  int errorNumber_;
  std::string message_;
};

}  // namespace kestrova
