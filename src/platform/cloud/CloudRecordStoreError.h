#pragma once

#include <exception>
#include <string>

namespace kestrova {

// A failure of a record database. The numeric codes are those the cloud record service uses, so
// callers that classify by number (26: the zone does not exist) read them unchanged. The text form,
// also what(), is "record store error <code>: <message>"; it never holds connection details.
class CloudRecordStoreError : public std::exception {
 public:
  enum class Code {
    internalError = 1,      // the store's own failure (bad SQL, a damaged row, a full disk)
    networkFailure = 4,     // the connection broke or the server is unreachable
    notAuthenticated = 9,   // the server refused the credentials
    unknownItem = 11,       // no record of that name
    invalidArguments = 12,  // a request the store cannot carry out (an unreadable asset file)
    operationCancelled = 20,
    zoneNotFound = 26,
  };

  CloudRecordStoreError(Code code, std::string message);

  Code code() const { return code_; }
  int numericCode() const { return static_cast<int>(code_); }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const CloudRecordStoreError& left, const CloudRecordStoreError& right) {
    return left.code_ == right.code_ && left.message_ == right.message_;
  }

 private:
  Code code_;
  std::string message_;
  std::string description_;
};

}  // namespace kestrova
