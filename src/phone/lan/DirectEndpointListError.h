#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Why the phone cannot use a Mac's address list. what() is the message the phone shows.
class DirectEndpointListError : public std::exception {
 public:
  enum class Case {
    invalidList,              // "The computer returned an invalid address list: <reason>"
    pairedTransportRequired,  // "Computer addresses need a paired computer connection"
  };

  static DirectEndpointListError invalidList(const std::string& reason);
  static DirectEndpointListError pairedTransportRequired();

  Case errorCase() const { return case_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectEndpointListError& left, const DirectEndpointListError& right) {
    return left.case_ == right.case_ && left.reason_ == right.reason_;
  }

 private:
  DirectEndpointListError(Case errorCase, std::string reason, std::string message)
      : case_(errorCase), reason_(std::move(reason)), message_(std::move(message)) {}

  Case case_;
  std::string reason_;
  std::string message_;
};

}  // namespace kestrova
