/*
 * Answers an HTTP client with canned replies from a single background thread, started by the
 * constructor and joined by the destructor. That thread accepts a connection, reads one request up
 * to its declared length, records it, calls the handler and writes the reply. The test's thread
 * shares the recorded requests with it under a mutex, and the stop flag as an atomic. A connection
 * that ends or stalls before its request is complete is dropped, neither recorded nor answered.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: every request is recorded and answered
// by the handler, one connection at a time, each closed after its answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

class StubHTTPServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
  };

  using Handler = std::function<Answer(const Request&)>;

  // The handler runs on the server's thread, so state it shares with the test needs its own
  // synchronization.
  explicit StubHTTPServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    // The port was left at 0, so the kernel picked a free one; getsockname() reads it back before
    // any caller can ask for it.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StubHTTPServer() {
    // Set before the shutdown, so that when accept() fails the loop sees the flag and returns
    // instead of trying again.
    stopping_ = true;
    // shutdown() rather than close(): a thread blocked in accept() is not woken by close().
    ::shutdown(listenFd_, SHUT_RDWR);
    // Waits for a request in progress, its handler included; the descriptor is closed only once
    // the thread no longer uses it.
    thread_.join();
    ::close(listenFd_);
  }

  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns a copy, since the server's thread may append while the caller reads.
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) return;
        continue;
      }
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    // Applies to each recv(), not to the whole request.
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // The head may arrive in pieces, and the last piece may already hold the start of the body.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) return;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    Request request;
    const std::string head = received.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters "/a".
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      // lineEnd is at the line break before this header, hence the 2 skipped; the last header has
      // no break after it and runs to the end of head.
      const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // A repeated header keeps its last value.
        request.headers[name] = value;
      }
      lineEnd = next;
    }
    const std::size_t bodyLength =
        request.hasHeader("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    std::string body = received.substr(headEnd + 4);
    while (body.size() < bodyLength) {
      const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) return;
      body.append(buffer, static_cast<std::size_t>(count));
    }
    // Bytes beyond the declared length are dropped.
    request.body = body.substr(0, bodyLength);
    {
      // Recorded before the handler runs, and unlocked again by then, so the handler may call
      // requests() itself.
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Answer reply = handler_(request);
    const auto deadline = std::chrono::steady_clock::now() + reply.delay;
    // Sleeps in short slices to notice a stop; the answer is still sent afterwards.
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send() may take only part of the data; MSG_NOSIGNAL turns a client that has gone into an
      // error instead of SIGPIPE.
      const ssize_t count = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kestrova::testing
