#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// Why bytes are not one valid relay frame, or why a frame may not be sent. Frame errors carry no
// sentence of their own: code() is the snake_case text the relay protocol knows them by, and what()
// gives the same text where an error has to be shown. Equal when the case (and, for unknownType,
// the type byte) is equal.
class DirectRelayFrameError : public std::exception {
 public:
  enum class Case {
    unknownType,
    truncated,
    badMagic,
    lengthMismatch,
    payloadTooLarge,
    invalidStream,
    invalidHead,
    invalidError,
    emptyBody,
    invalidEnd,
    invalidPing,
    invalidWindow,
  };

  explicit DirectRelayFrameError(Case errorCase, std::uint8_t typeByte = 0)
      : case_(errorCase), typeByte_(errorCase == Case::unknownType ? typeByte : 0) {}
  static DirectRelayFrameError unknownType(std::uint8_t typeByte) { return DirectRelayFrameError(Case::unknownType, typeByte); }

  Case errorCase() const { return case_; }
  // The type byte of an unknownType error; 0 for the other cases.
  std::uint8_t typeByte() const { return typeByte_; }
  const char* code() const noexcept;
  const char* what() const noexcept override { return code(); }

  friend bool operator==(const DirectRelayFrameError& left, const DirectRelayFrameError& right) {
    return left.case_ == right.case_ && left.typeByte_ == right.typeByte_;
  }

 private:
  Case case_;
  std::uint8_t typeByte_;
};

}  // namespace kestrova
