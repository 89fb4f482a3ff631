#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// The registry's one refusal: a new computer while the phone is paired with `limit` already.
// what() is the sentence the phone shows.
class OriginRegistryError : public std::exception {
 public:
  enum class Case { tooManyOrigins };

  static OriginRegistryError tooManyOrigins(std::int64_t limit) { return OriginRegistryError(limit); }

  Case errorCase() const { return Case::tooManyOrigins; }
  std::int64_t limit() const { return limit_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const OriginRegistryError& left, const OriginRegistryError& right) {
    return left.limit_ == right.limit_;
  }

 private:
  explicit OriginRegistryError(std::int64_t limit)
      : limit_(limit),
        message_("This iPhone is already connected to " + std::to_string(limit) + " computers. Disconnect one first.") {}

  std::int64_t limit_;
  std::string message_;
};

}  // namespace kestrova
