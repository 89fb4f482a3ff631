#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "RelayOriginPeers.h"
#include "support/StandInProcess.h"

namespace kestrova::testing {

// The relay stand-in (tools/) as its own process on 127.0.0.1, stopped by its process id.
class RelayStandIn {
 public:
  // Throws std::runtime_error when the stand-in does not start or does not say its port; a
  // stand-in that started is ended either way.
  explicit RelayStandIn(const std::vector<std::string>& options)
      : process_(KESTROVA_RELAY_STANDIN, options, "the relay stand-in") {
    if (std::sscanf(process_.firstLine().c_str(), "listening on port %d", &port_) != 1) {
      throw std::runtime_error("stand-in said: " + process_.firstLine());
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  StandInProcess process_;
  int port_ = 0;
};

// One HTTP/1.1 exchange with Connection: close; the whole answer as received.
inline std::string httpExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

inline std::string get(int port, const std::string& target, const std::string& headers = {}) {
  return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

inline int statusOf(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }
inline std::string bodyOf(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

}  // namespace kestrova::testing
