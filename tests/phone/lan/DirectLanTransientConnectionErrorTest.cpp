/*
 * Checks which exceptions matches() takes for a broken connection, going by both the error number
 * and the category that gives the number its meaning.
 */
#include "phone/lan/DirectLanTransientConnectionError.h"

#include <gtest/gtest.h>

#include <ios>
#include <system_error>

#include "platform/net/URLError.h"

namespace kestrova {
namespace direct_lan_transient_connection_error_test {

TEST(DirectLanTransientConnectionError, KnowsTheBrokenConnectionCodesByName) {
  struct Case {
    const char* name;
    int code;
    bool transient;
  };
  const Case cases[] = {
      {"ECONNRESET", ECONNRESET, true},     {"ECONNABORTED", ECONNABORTED, true}, {"EPIPE", EPIPE, true},
      {"ETIMEDOUT", ETIMEDOUT, true},       {"ENETDOWN", ENETDOWN, true},         {"ENETUNREACH", ENETUNREACH, true},
      {"EHOSTUNREACH", EHOSTUNREACH, true}, {"ENOTCONN", ENOTCONN, true},         {"ECONNREFUSED", ECONNREFUSED, true},
      {"ENETRESET", ENETRESET, true},       {"EACCES", EACCES, false},            {"ENOENT", ENOENT, false},
      {"EAGAIN", EAGAIN, false},
  };
  // The same errno value can arrive in either category, depending on who threw it, so each code is
  // tried in both and must get the same answer.
  for (const auto& c : cases) {
    EXPECT_EQ(DirectLanTransientConnectionError::matches(std::system_error(c.code, std::generic_category())), c.transient)
        << c.name;
    EXPECT_EQ(DirectLanTransientConnectionError::matches(std::system_error(c.code, std::system_category())), c.transient)
        << c.name;
  }
  // The same number in another library's category, or no system error at all, is not a connection fault.
  EXPECT_FALSE(DirectLanTransientConnectionError::matches(std::system_error(ECONNRESET, std::iostream_category())));
  // The category is right here, but the number is not one of the known codes.
  EXPECT_FALSE(DirectLanTransientConnectionError::matches(std::system_error(99999, std::generic_category())));
  // A timeout reported as a URLError does not match, although ETIMEDOUT in a system error does:
  // the type of the exception counts too.
  EXPECT_FALSE(DirectLanTransientConnectionError::matches(URLError(URLErrorCode::timedOut, "timed out")));
}

}  // namespace direct_lan_transient_connection_error_test
}  // namespace kestrova
