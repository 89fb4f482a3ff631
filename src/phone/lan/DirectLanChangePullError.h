#pragma once

#include <exception>

namespace kestrova {

// Exclusive access to a snapshot folder was not had in time. what() is the text the phone shows.
class DirectLanChangePullError : public std::exception {
 public:
  enum class Case {
    snapshotBusy,  // "Another Kestrova sync is still updating the Files snapshot"
  };

  static DirectLanChangePullError snapshotBusy() { return DirectLanChangePullError(Case::snapshotBusy); }

  Case errorCase() const { return case_; }
  const char* what() const noexcept override;

  friend bool operator==(const DirectLanChangePullError& left, const DirectLanChangePullError& right) {
    return left.case_ == right.case_;
  }

 private:
  explicit DirectLanChangePullError(Case errorCase) : case_(errorCase) {}

  Case case_;
};

}  // namespace kestrova
