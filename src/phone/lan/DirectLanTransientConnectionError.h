#pragma once

#include <array>
#include <cerrno>
#include <exception>

namespace kestrova {

// Whether a failure is a connection that broke or could not be reached, worth another try or the
// next route: a std::system_error in the generic or system category whose code is one of these.
struct DirectLanTransientConnectionError {
  static constexpr std::array<int, 10> posixCodes{ECONNRESET, ECONNABORTED, EPIPE,        ETIMEDOUT, ENETDOWN,
                                                  ENETUNREACH, EHOSTUNREACH, ENOTCONN, ECONNREFUSED, ENETRESET};

  static bool matches(const std::exception& error);
  static bool matchesCode(int posixCode);
};

}  // namespace kestrova
