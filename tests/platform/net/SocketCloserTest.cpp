/*
 * Checks what SocketCloser does with connections whose peers stall: it holds them up to its limit,
 * closes one beyond the limit at once, and closes those it still holds when it is destroyed. The
 * test hands over the server ends and then watches their descriptor numbers. The connections are
 * declared outside the closer's block, so their clients stay open until the closer is gone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/SocketCloser.h"

namespace kestrova {
namespace socket_closer_test {

using namespace std::chrono_literals;

// A closed descriptor fails with EBADF, and whatever else comes back counts as open. The answer
// holds only while no new descriptor has taken over the number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A loopback TCP connection whose client reads nothing while the server's side holds answer bytes
// the client has not acknowledged: a socket the closer would wait on until its time-out.
struct StalledConnection {
  int client = -1;
  // Not closed by the destructor, because the test passes it to the closer.
  int server = -1;

  explicit StalledConnection(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small buffers fill soon. The client's is set before connecting, since TCP settles its window
    // scaling then.
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::vector<char> answer(65536, 'a');
    // MSG_DONTWAIT makes a send into full buffers fail instead of block, which ends the loop.
    while (::send(server, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  ~StalledConnection() { ::close(client); }
};

TEST(SocketCloser, PastItsLimitClosesAConnectionAtOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  StalledConnection first(listener), second(listener), third(listener);
  {
    // The time-out of 60 s far exceeds the test's run.
    SocketCloser closer(60s, SocketCloser::noDiscardLimit, "test.closer", 2);
    closer.close(first.server);
    closer.close(second.server);
    ASSERT_EQ(closer.pending(), 2u);

    closer.close(third.server);
    EXPECT_EQ(closer.pending(), 2u) << "a full closer takes no more";
    EXPECT_FALSE(isOpen(third.server)) << "the connection past the limit is closed at once";
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(isOpen(first.server) && isOpen(second.server)) << "the two it holds still wait for their peers";
  }
  EXPECT_FALSE(isOpen(first.server) || isOpen(second.server)) << "a closer that goes closes what it held";
  ::close(listener);
}

}  // namespace socket_closer_test
}  // namespace kestrova
