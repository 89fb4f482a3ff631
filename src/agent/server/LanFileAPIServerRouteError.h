#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kestrova {

// The error with which a route handler chooses the status of its answer. The route table answers
// status() and reason() with the message plus a line feed as a plain-text body.
class LanFileAPIServerRouteError : public std::exception {
 public:
  enum class Case {
    badRequest,           // 400 "Bad Request"
    notFound,             // 404 "Not Found"
    conflict,             // 409 "Conflict"
    forbidden,            // 403 "Forbidden"
    unprocessable,        // 422 "Unprocessable Content"
    serviceUnavailable,   // 503 "Service Unavailable"
    insufficientStorage,  // 507 "Insufficient Storage"
  };

  static LanFileAPIServerRouteError badRequest(std::string message) { return {Case::badRequest, std::move(message)}; }
  static LanFileAPIServerRouteError notFound(std::string message) { return {Case::notFound, std::move(message)}; }
  static LanFileAPIServerRouteError conflict(std::string message) { return {Case::conflict, std::move(message)}; }
  static LanFileAPIServerRouteError forbidden(std::string message) { return {Case::forbidden, std::move(message)}; }
  static LanFileAPIServerRouteError unprocessable(std::string message) {
    return {Case::unprocessable, std::move(message)};
  }
  static LanFileAPIServerRouteError serviceUnavailable(std::string message) {
    return {Case::serviceUnavailable, std::move(message)};
  }
  static LanFileAPIServerRouteError insufficientStorage(std::string message) {
    return {Case::insufficientStorage, std::move(message)};
  }

  Case errorCase() const { return case_; }
  // The message exactly as the handler gave it.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  int status() const;
  std::string reason() const;

 private:
  LanFileAPIServerRouteError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
