#pragma once

namespace kestrova {

// Ends the process with a message on standard error. For programming errors only: outside input
// is checked where it is decoded and reported as an error, so it never reaches a precondition.
[[noreturn]] void preconditionFailure(const char* condition, const char* message, const char* file, int line);

}  // namespace kestrova

#define KESTROVA_PRECONDITION(condition, message)                                  \
  do {                                                                             \
    if (!(condition)) ::kestrova::preconditionFailure(#condition, message, __FILE__, __LINE__); \
  } while (false)
