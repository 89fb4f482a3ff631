#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// One datagram that answered a search, as it arrived.
struct SSDPAnswer {
  std::string text;           // the raw bytes; not checked for UTF-8
  std::string senderAddress;  // dotted IPv4 of the host that sent it

  friend bool operator==(const SSDPAnswer&, const SSDPAnswer&) = default;
};

// An SSDP M-SEARCH over one IPv4 UDP socket: one datagram per search target, then listening until
// the time-out for answers. The destination is normally the SSDP group; tests point it at
// 127.0.0.1. Blocks for at most `listenFor` plus one `receiveTimeout`.
class SSDPSearch {
 public:
  struct Options {
    std::string destinationHost;  // dotted IPv4
    std::uint16_t destinationPort = 1900;
    std::vector<std::string> searchTargets;
    std::chrono::milliseconds listenFor{3000};
    std::chrono::milliseconds receiveTimeout{250};
    int multicastTTL = 2;
  };

  // The answers in order of arrival (empty ones dropped). A socket that cannot be opened, or a
  // destination that is not a dotted IPv4 address, gives none; send errors are ignored.
  static std::vector<SSDPAnswer> search(const Options& options);

  // The datagram for one target: five CR LF-ended lines, then an empty line.
  static std::string searchMessage(const std::string& host, std::uint16_t port, const std::string& searchTarget);
};

}  // namespace kestrova
