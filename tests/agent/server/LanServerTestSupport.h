#pragma once

#include <chrono>
#include <algorithm>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanRequestRouter.h"
#include "platform/time/Clock.h"

namespace kestrova::testing {

// Two connected stream sockets; the test plays the client on `client`.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = fds[0];
      server = fds[1];
    }
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void closeClientWrite() const { ::shutdown(client, SHUT_WR); }
  void send(const std::string& text) const {
    std::size_t offset = 0;
    while (offset < text.size()) {
      const auto sent = ::send(client, text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
      if (sent <= 0) return;
      offset += static_cast<std::size_t>(sent);
    }
  }
  // Everything the server wrote until it closed or shut down its side.
  std::string receiveAll() const { return readToEnd(client); }

  static std::string readToEnd(int fd) {
    std::string all;
    char buffer[65536];
    for (;;) {
      const auto got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(got));
    }
  }
};

// One request on a fresh connection to 127.0.0.1:`port`: everything the server wrote until it
// closed, or "(connect failed)". Reads give up after 10 s, so that a broken server fails the test
// instead of hanging it.
inline std::string exchangeOverLoopback(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "(connect failed)";
  }
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = SocketPair::readToEnd(fd);
  ::close(fd);
  return answer;
}

// A connection that gives scripted reads and records writes. Before each read it moves the fake
// clock by that step's delay, so deadlines can be crossed without waiting.
class ScriptedConnectionIO final : public LanHTTPConnectionIO {
 public:
  struct Step {
    std::string bytes;  // empty: the read gives nothing (end of stream or time-out)
    std::chrono::microseconds delayBefore{0};
  };

  ScriptedConnectionIO(FakeClock& clock, std::vector<Step> steps) : clock_(clock), steps_(steps.begin(), steps.end()) {}

  std::optional<Bytes> read(std::size_t maxLength) override {
    ++reads;
    if (steps_.empty()) return std::nullopt;
    auto& step = steps_.front();
    clock_.advance(step.delayBefore);
    step.delayBefore = std::chrono::microseconds(0);
    if (step.bytes.empty()) {
      steps_.pop_front();
      return std::nullopt;
    }
    const auto count = std::min(maxLength, step.bytes.size());
    Bytes bytes = bytesOf(std::string_view(step.bytes).substr(0, count));
    step.bytes.erase(0, count);
    if (step.bytes.empty()) steps_.pop_front();
    return bytes;
  }
  bool write(ByteView bytes) override {
    if (failWrites) return false;
    writes.push_back(textOf(bytes));
    return true;
  }
  std::optional<std::string> remoteAddress() override { return std::string("192.0.2.7"); }
  bool isSecureTransport() const override { return secure; }
  bool peerIsLoopback() const override { return loopback; }
  bool requestAuthenticated() override { return keepsSlot; }
  std::string transportName() const override { return secure ? "HTTPS" : "HTTP"; }

  std::string written() const {
    std::string all;
    for (const auto& piece : writes) all += piece;
    return all;
  }

  std::vector<std::string> writes;
  int reads = 0;
  bool secure = false;
  bool loopback = false;
  bool failWrites = false;
  bool keepsSlot = true;  // false: a newcomer took the connection's slot while its head was checked

 private:
  FakeClock& clock_;
  std::deque<Step> steps_;
};

// A router whose every decision a test can set. Records the requests that reached the route table.
class StubRouter final : public LanRequestRouter {
 public:
  bool preBodyAuthorization(const HTTPRequest& request, LanRequestLogRecord* record) override {
    ++authorizationCalls;
    {
      std::lock_guard guard(lock);
      gated.push_back(request);
    }
    if (gateThrows) throw std::runtime_error("gate broke");
    if (record != nullptr && authorize) record->authorization = "ok";
    (void)request;
    return authorize;
  }
  std::optional<HTTPResponse> preBodyRefusal(const HTTPRequest& request, LanRequestLogRecord*) override {
    return refuseBeforeBody ? refuseBeforeBody(request) : std::nullopt;
  }
  HTTPResponse routeResponse(HTTPRequest& request, LanRequestLogRecord*) override {
    std::lock_guard guard(lock);
    seen.push_back(request);
    if (handler) return handler(request);
    return HTTPResponse::text(200, "OK", "hello\n");
  }
  std::unique_ptr<AheadBodyReader> sealedBodyOpening(const HTTPRequest& head) override {
    return openAhead ? openAhead(head) : nullptr;
  }
  bool itemIndexAttached() const override { return indexAttached; }
  LanFileRouteShape fileRouteShape(std::string_view path) const override {
    if (path.starts_with("/kestrova/v1/files/") && path.ends_with("/chunks")) return LanFileRouteShape::uploadChunks;
    if (path.starts_with("/kestrova/v1/files/") && path.ends_with("/content")) return LanFileRouteShape::fileContent;
    if (path.starts_with("/kestrova/v1/items/") && path.ends_with("/content")) return LanFileRouteShape::createFile;
    return LanFileRouteShape::other;
  }

  std::mutex lock;
  std::vector<HTTPRequest> seen;
  std::vector<HTTPRequest> gated;  // what the pre-body gate was shown
  std::function<HTTPResponse(HTTPRequest&)> handler;
  std::function<std::optional<HTTPResponse>(const HTTPRequest&)> refuseBeforeBody;  // none: nothing refused
  std::function<std::unique_ptr<AheadBodyReader>(const HTTPRequest&)> openAhead;  // none: nothing opened ahead
  bool authorize = true;
  bool gateThrows = false;  // a failure before any handler runs
  bool indexAttached = false;
  int authorizationCalls = 0;
};

}  // namespace kestrova::testing
