/*
 * Checks how isTransientAcceptError sorts errno values: aborted connections and shortages of
 * descriptors or memory are transient, while errors such as EBADF, and zero, are not.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/TcpListenSocket.h"

namespace kestrova {
namespace tcp_listen_socket_test {

TEST(TcpListenSocket, TellsTheAcceptFailuresWorthRetryingFromTheFatalOnes) {
  for (const int retried : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN}) {
    EXPECT_TRUE(isTransientAcceptError(retried)) << retried;
  }
  for (const int fatal : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EPERM, 0}) {
    EXPECT_FALSE(isTransientAcceptError(fatal)) << fatal;
  }
}

}  // namespace tcp_listen_socket_test
}  // namespace kestrova
