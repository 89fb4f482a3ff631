#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// Why a relay spool could not take or give back bytes, or why a new relayed stream is refused.
// what() is the English text an error frame carries. Equal when the case and message are equal.
class DirectRelaySpoolError : public std::exception {
 public:
  enum class Case {
    tooManyStreams,   // the connection already has its most open streams
    spoolFull,        // the spool files of the bridge together would pass their cap
    freeSpaceLow,     // writing would eat into the volume's free-space reserve
    unsafeFolder,     // the spool folder is a link, not a folder, or not the user's own
    fileCreateFailed,
    fileWriteFailed,
    fileReadFailed,   // an error, or fewer bytes than were written
  };

  static DirectRelaySpoolError tooManyStreams(std::size_t limit);
  static DirectRelaySpoolError spoolFull(std::int64_t limitBytes);
  static DirectRelaySpoolError freeSpaceLow(std::int64_t reserveBytes);
  static DirectRelaySpoolError unsafeFolder(const std::string& folder, const std::string& reason);
  static DirectRelaySpoolError fileCreateFailed(const std::string& file, int errorNumber);
  static DirectRelaySpoolError fileWriteFailed(const std::string& file, int errorNumber);
  static DirectRelaySpoolError fileReadFailed(const std::string& file, const std::string& reason);

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectRelaySpoolError& left, const DirectRelaySpoolError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_;
  }

 private:
  DirectRelaySpoolError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
