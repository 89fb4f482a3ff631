#pragma once

#include <exception>
#include <string>

namespace kestrova {

// The failure of falling back over a computer's addresses: none answered, or none is configured.
// what() is the sentence the phone shows.
class DirectEndpointFallbackError : public std::exception {
 public:
  enum class Case { unreachable, noEndpoints };

  // "The computer did not answer at <host>." (the whole URL text when it has no host).
  static DirectEndpointFallbackError unreachable(std::string url);
  // "No computer address is configured."
  static DirectEndpointFallbackError noEndpoints();

  Case errorCase() const { return case_; }
  const std::string& url() const { return url_; }  // empty for noEndpoints
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectEndpointFallbackError& left, const DirectEndpointFallbackError& right) {
    return left.case_ == right.case_ && left.url_ == right.url_;
  }

 private:
  DirectEndpointFallbackError(Case errorCase, std::string url, std::string message)
      : case_(errorCase), url_(std::move(url)), message_(std::move(message)) {}

  Case case_;
  std::string url_;
  std::string message_;
};

}  // namespace kestrova
