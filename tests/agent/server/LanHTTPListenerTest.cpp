#include "agent/server/LanHTTPListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/files/LanStreamingFileReader.h"
#include "support/TemporaryFolder.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_http_listener_test {

using namespace std::chrono_literals;
using testing::SocketPair;
using testing::StubRouter;
using testing::eventually;

// `sourceAddress`: the loopback address the client speaks from (127.0.0.2 and on play other peers).
int connectTo(std::uint16_t port, const char* sourceAddress = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sourceAddress != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // A bounded wait for answers, so that a broken server fails the test instead of hanging it.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::string request(std::uint16_t port, const std::string& text, const char* sourceAddress = nullptr) {
  const int fd = connectTo(port, sourceAddress);
  if (fd < 0) return "(connect failed)";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  auto answer = SocketPair::readToEnd(fd);
  ::close(fd);
  return answer;
}


// Hands out scripted accept failures first, then real accepts.
class ScriptedAcceptor final : public SocketAcceptor {
 public:
  explicit ScriptedAcceptor(std::deque<int> errors) : errors_(std::move(errors)) {}
  Accepted accept(int listenFd) override {
    {
      std::lock_guard guard(lock_);
      if (!errors_.empty()) {
        const int error = errors_.front();
        errors_.pop_front();
        if (error != 0) return Accepted{-1, error};
      }
    }
    return SystemSocketAcceptor::shared().accept(listenFd);
  }

 private:
  std::mutex lock_;
  std::deque<int> errors_;
};

class PlainListener : public ::testing::Test {
 protected:
  void SetUp() override {
    options.host = "127.0.0.1";
    options.port = 0;
    options.snapshotDirectory = folder / "ProviderSnapshot";
  }
  void TearDown() override { server.reset(); }
  LanFileAPIServer& startServer() {
    server = std::make_unique<LanFileAPIServer>(options);
    server->setRouter(router);
    server->start();
    return *server;
  }
  std::uint16_t port() const { return server->lastBoundHTTPPort().value_or(0); }

  testing::TemporaryFolder folder;
  FakeClock clock;  // for the tests that drive the listener's waits; outlives the server
  LanFileAPIServerOptions options;
  std::shared_ptr<StubRouter> router = std::make_shared<StubRouter>();
  std::unique_ptr<LanFileAPIServer> server;
};

TEST_F(PlainListener, ServesOneRequestPerConnectionOnASystemChosenPort) {
  startServer();
  ASSERT_NE(port(), 0);
  EXPECT_EQ(request(port(), "GET /hello HTTP/1.1\r\nX-Kestrova-Keep-Alive: 1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhello\n");

  const auto firstPort = port();
  server->start();  // a second start opens nothing new
  EXPECT_EQ(port(), firstPort);
  EXPECT_TRUE(server->isRunning());
}

TEST_F(PlainListener, FailsToStartWhenItsThreadsCannotStart) {
  // In a child that may start no thread (one task of an unprivileged user's at most): the start
  // fails with the reason, and nothing is left listening.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string outcome;
    const rlimit one{1, 1};
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      outcome = "skip: cannot become an unprivileged user";
    } else if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
      outcome = "skip: cannot lower the task limit";
    } else {
      try {
        LanFileAPIServer limited(options);
        limited.setRouter(router);
        limited.start();
        outcome = "started";
      } catch (const std::exception& error) {
        outcome = std::string("failed: ") + error.what();
      }
    }
    [[maybe_unused]] const ssize_t written = ::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(count));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_TRUE(outcome.starts_with("failed: cannot start the LAN API's")) << outcome;
}

TEST_F(PlainListener, HoldsSixtyFourConnectionsAndTurnsTheNextAway) {
  options.receiveTimeout = 20s;
  startServer();
  // Two addresses, each with its whole share, each connection busy with a request whose body never
  // ends: none of them may be evicted.
  std::vector<int> held;
  const std::string unfinished = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
  for (int index = 0; index < 64; ++index) {
    const int fd = connectTo(port(), index % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
    ASSERT_GE(fd, 0);
    ::send(fd, unfinished.data(), unfinished.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 64 && server->connectionSlots().idle() == 0; }));

  const auto refused = request(port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.3");
  EXPECT_EQ(refused, std::string(LanHTTPListener::overCapacityResponse));
  EXPECT_EQ(refused.size(), 90u);
  EXPECT_EQ(server->connectionSlots().inUse(), 64);

  ::close(held.back());  // one of 127.0.0.2's
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 63; }));
  EXPECT_TRUE(request(port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.2").starts_with("HTTP/1.1 200 OK"));

  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
}

TEST_F(PlainListener, AnswersASilentClientAfterItsReadTimesOut) {
  options.receiveTimeout = 200ms;
  startServer();
  const int fd = connectTo(port());  // which waits 10 s, fifty read time-outs, for the answer
  ASSERT_GE(fd, 0);
  const auto answer = SocketPair::readToEnd(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
}

// A file answer of `size` zero bytes (a sparse file) from a reader that sends it with sendfile, or
// with a timed splice through a pipe.
std::function<HTTPResponse(HTTPRequest&)> fileAnswer(const std::filesystem::path& path, std::int64_t size, bool timed) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
  return [path, size, timed](HTTPRequest&) {
    HTTPResponse response = HTTPResponse::text(200, "OK", "");
    response.contentType = "application/octet-stream";
    response.fileBody = HTTPFileBody{LanStreamingFileReader::open(path.string(), 0, timed ? std::optional(5.0) : std::nullopt),
                                     size};
    return response;
  };
}

TEST_F(PlainListener, EndsAFileAnswerWhoseClientStoppedReading) {
  // Far more than the two sockets hold: the client reads nothing, so the sending waits from the start.
  options.sendTimeout = 3s;
  startServer();
  for (const bool timed : {false, true}) {
    router->handler = fileAnswer(folder / "large.bin", 512LL * 1024 * 1024, timed);
    const int fd = connectTo(port());
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /large HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 1; }));
    ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }, 20s)) << "timed: " << timed;
    ::close(fd);
  }
}

TEST_F(PlainListener, DeliversAFileAnswerWholeToAClientThatReadsItSlowerThanTheSendTimeOut) {
  // Read a little at a time: the answer takes several time-outs, but the client takes some of it
  // within each, so it is a slow reader, not a stalled one.
  options.sendTimeout = 1s;
  const std::int64_t size = 8 * 1024 * 1024;
  startServer();
  for (const bool timed : {false, true}) {
    router->handler = fileAnswer(folder / "slow.bin", size, timed);
    const int fd = connectTo(port());
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /slow HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::size_t received = 0;
    char buffer[128 * 1024];
    for (;;) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received += static_cast<std::size_t>(got);
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
    EXPECT_GT(received, static_cast<std::size_t>(size)) << "timed: " << timed;  // the head and every body byte
  }
}

// Notes whether the listening socket was already closed when an accept came back from it, which
// would let a later accept reach whatever socket got the number next.
class LingeringAcceptor final : public SocketAcceptor {
 public:
  Accepted accept(int listenFd) override {
    const Accepted accepted = SystemSocketAcceptor::shared().accept(listenFd);
    if (accepted.fd < 0) {
      // Stands in for a loop that is slow to notice it was stopped.
      std::this_thread::sleep_for(50ms);
      if (::fcntl(listenFd, F_GETFD) == -1) closedUnderTheLoop = true;
    }
    return accepted;
  }
  std::atomic<bool> closedUnderTheLoop = false;
};

TEST_F(PlainListener, DeliversAWholeAnswerWhileRequestBytesAreStillUnread) {
  options.requestLog = LanFileAPIServer::makeRequestLog(folder / "Agent");
  const std::string body(8'000'000, 'k');
  router->handler = [&](HTTPRequest&) { return HTTPResponse::text(200, "OK", body); };
  startServer();
  const int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  // A request pipelined behind the first, which the server answers with "Connection: close" and
  // never reads: its bytes are still waiting when the answer's tail is.
  const std::string sent = "GET /big HTTP/1.1\r\n\r\nPOST /next HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" +
                           std::string(300'000, 'r');
  std::thread sender([&] {
    for (std::size_t offset = 0; offset < sent.size();) {
      const auto count = ::send(fd, sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL);
      if (count <= 0) return;  // the server went away
      offset += static_cast<std::size_t>(count);
    }
  });
  const auto answer = SocketPair::readToEnd(fd);
  const int readError = errno;
  sender.join();
  ::close(fd);

  const auto headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << answer.substr(0, 200);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answer.size() - headEnd - 4, body.size()) << "the read ended with: " << std::strerror(readError);

  // The log line says what the peer received.
  const auto logFile = folder / "Agent" / "logs" / "requests.jsonl";
  std::string line;
  ASSERT_TRUE(eventually([&] {
    std::ifstream stream(logFile);
    return static_cast<bool>(std::getline(stream, line));
  }));
  EXPECT_NE(line.find(R"("bytes":8000000,)"), std::string::npos) << line;
}

TEST_F(PlainListener, ClosesTheListeningSocketOnlyAfterTheAcceptLoopHasLeftIt) {
  LingeringAcceptor acceptor;
  options.acceptor = &acceptor;
  startServer();
  EXPECT_TRUE(request(port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  server.reset();
  EXPECT_FALSE(acceptor.closedUnderTheLoop);
}

TEST_F(PlainListener, BacksOffOnTransientAcceptErrorsAndStopsOnOthers) {
  ScriptedAcceptor acceptor({EMFILE, EMFILE, EMFILE, 0, ENFILE, EINTR, ECONNABORTED, EBADF});
  std::mutex logLock;
  std::vector<std::string> logged;
  options.acceptor = &acceptor;
  options.clock = &clock;
  // The accept thread logs as it stops, possibly just after isRunning() turns false: wait for both.
  options.log = [&](std::string_view key, std::string_view) {
    std::lock_guard guard(logLock);
    logged.emplace_back(key);
  };
  startServer();

  // Each back-off waits on the clock until it is moved: the pauses come one by one, in order, and
  // the accepted connection in between starts them again from 10 ms.
  const auto answerPauses = [&](std::initializer_list<std::chrono::milliseconds> pauses) {
    for (const auto pause : pauses) {
      EXPECT_EQ(clock.nextWait(), pause);
      clock.advance(pause);
    }
  };
  answerPauses({10ms, 20ms, 40ms});
  EXPECT_TRUE(request(port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  answerPauses({10ms, 20ms});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(logLock);
    return !server->isRunning() && !logged.empty();
  }));
  std::lock_guard guard(logLock);
  EXPECT_EQ(logged, std::vector<std::string>{"lan-api-accept-stopped"});

  std::vector<std::chrono::milliseconds> table;
  for (int failures = 0; failures <= 8; ++failures) table.push_back(LanHTTPListener::acceptBackoff(failures));
  EXPECT_EQ(table, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
}

TEST_F(PlainListener, LogsAConnectionWhoseServingThrowsAndGivesItsSlotBack) {
  std::mutex logLock;
  std::vector<std::string> logged;
  options.log = [&](std::string_view key, std::string_view message) {
    std::lock_guard guard(logLock);
    logged.push_back(std::string(key) + " | " + std::string(message));
  };
  router->gateThrows = true;
  startServer();
  EXPECT_EQ(request(port(), "GET / HTTP/1.1\r\n\r\n"), "");  // nothing to answer with: the connection closes
  // The slot goes back after the line is written.
  ASSERT_TRUE(eventually([&] { return server->connectionSlots().inUse() == 0; }));
  server.reset();  // no thread of it is left to log
  EXPECT_EQ(logged, std::vector<std::string>{"lan-api-connection-failed | LAN API connection failed: gate broke"});
}

TEST_F(PlainListener, ReportsStartFailuresWithTheirTexts) {
  for (const char* host : {"localhost", "::1", "127.0.0", ""}) {
    options.host = host;
    try {
      startServer();
      ADD_FAILURE() << "started on " << host;
    } catch (const LanFileAPIServerError& error) {
      EXPECT_EQ(error.message(), std::string("Invalid LAN API host: ") + host);
      EXPECT_FALSE(server->isRunning());
    }
  }

  const auto holder = TcpListenSocket::open("127.0.0.1", 0, 1);
  const auto& held = std::get<TcpListenSocket::Opened>(holder);
  options.host = "127.0.0.1";
  options.port = *held.boundPort;
  try {
    startServer();
    ADD_FAILURE() << "bound a port that is taken";
  } catch (const LanFileAPIServerError& error) {
    EXPECT_EQ(error.message(), "Failed to bind LAN API on 127.0.0.1:" + std::to_string(*held.boundPort) + ": Address already in use");
  }
  EXPECT_FALSE(server->lastListenerProbeAt().has_value());
  TcpListenSocket::shutdownAndClose(held.fd);
}

TEST_F(PlainListener, PurgesOnStartAndLogsRequestsWithThePeerAddress) {
  std::filesystem::create_directories(options.snapshotDirectory / "uploads");
  const auto stale = options.snapshotDirectory / "uploads" / "old.part";
  std::ofstream(stale) << "x";
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  options.requestLog = LanFileAPIServer::makeRequestLog(folder / "Agent");
  startServer();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(server->lastListenerProbeAt().has_value());

  ASSERT_TRUE(request(port(), "GET /x?since=1&k=v HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
  const auto logFile = folder / "Agent" / "logs" / "requests.jsonl";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(logFile); }));
  std::string line;
  ASSERT_TRUE(eventually([&] {
    std::ifstream stream(logFile);
    return static_cast<bool>(std::getline(stream, line));
  }));
  EXPECT_NE(line.find(R"("path":"/x?since=1","remote":"127.0.0.1","status":200,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("transport":"HTTP")"), std::string::npos) << line;
}

}  // namespace lan_http_listener_test
}  // namespace kestrova
