#pragma once

#include <exception>

namespace kestrova {

// The partial file no longer matches the Mac's content: the download starts again at byte 0. Only
// the content download catches it; it carries no message of its own.
class DirectLanContentDownloadRestart : public std::exception {
 public:
  enum class Case { validatorChanged };

  static DirectLanContentDownloadRestart validatorChanged() { return DirectLanContentDownloadRestart(Case::validatorChanged); }

  Case kind() const { return kind_; }
  const char* what() const noexcept override { return "validatorChanged"; }

  friend bool operator==(const DirectLanContentDownloadRestart& a, const DirectLanContentDownloadRestart& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit DirectLanContentDownloadRestart(Case kind) : kind_(kind) {}
  Case kind_;
};

}  // namespace kestrova
