#pragma once

#include <exception>
#include <string>

namespace kestrova {

// The snapshot write lock was not had in time. what() is the text the phone shows.
class ProviderSnapshotWriteLockError : public std::exception {
 public:
  enum class Case {
    timedOut,  // "Timed out waiting for the Kestrova snapshot lock at <folder>"
  };

  // `directory`: the normalised folder path, as it is shown.
  static ProviderSnapshotWriteLockError timedOut(const std::string& directory);

  Case errorCase() const { return case_; }
  const std::string& directory() const { return directory_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const ProviderSnapshotWriteLockError& left, const ProviderSnapshotWriteLockError& right) {
    return left.case_ == right.case_ && left.directory_ == right.directory_;
  }

 private:
  ProviderSnapshotWriteLockError(Case errorCase, std::string directory, std::string message)
      : case_(errorCase), directory_(std::move(directory)), message_(std::move(message)) {}

  Case case_;
  std::string directory_;
  std::string message_;
};

}  // namespace kestrova
