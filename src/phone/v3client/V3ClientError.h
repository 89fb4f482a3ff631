#pragma once

#include <cstdint>
#include <exception>

namespace kestrova {

// An answer of the agent that the V3 client refused. Equal when the case and, for
// protocolUnsupported, the announced version are equal. what() is the case name, for logs.
class V3ClientError : public std::exception {
 public:
  enum class Case {
    protocolUnsupported,  // hello announced another protocol version
    pageMismatch,         // a listing page that does not belong to the folder asked for
    invalidUpload,        // an upload session that cannot be used
  };

  explicit V3ClientError(Case errorCase) : case_(errorCase) {}
  static V3ClientError protocolUnsupported(std::int64_t announcedVersion);

  Case errorCase() const { return case_; }
  // The version a protocolUnsupported answer announced; 0 for the other cases.
  std::int64_t announcedVersion() const { return announcedVersion_; }
  const char* what() const noexcept override;

  friend bool operator==(const V3ClientError& left, const V3ClientError& right) {
    return left.case_ == right.case_ && left.announcedVersion_ == right.announcedVersion_;
  }

 private:
  Case case_;
  std::int64_t announcedVersion_ = 0;
};

}  // namespace kestrova
