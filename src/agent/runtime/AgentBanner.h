#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// What the agent tells the person who started it, in plain lines on standard error: the start
// banner once the services run, and the one-line summary of a single tick. Built only from these
// facts, which hold no secret: a token or key can only appear as the path of its file.
struct AgentBannerFacts {
  struct Root {
    std::string path;
    std::optional<std::int64_t> itemCount;  // absent: not scanned yet
  };
  struct Listener {
    std::string host;                      // as configured; "0.0.0.0" means every address
    std::int64_t httpPort = 0;
    std::optional<std::int64_t> httpsPort;  // absent without HTTPS
    std::optional<std::string> certificatePin;                 // SHA-256 of the certificate, hex
    std::optional<std::filesystem::path> certificateFile;      // PEM copy for curl --cacert
    std::optional<std::filesystem::path> tokenFile;            // where the bearer token lies
    bool bearerAccepted = false;            // the token opens the routes (no registry, or allowed)
    bool pairingAvailable = false;          // a registry and HTTPS: phones can pair
  };

  std::string version;
  std::filesystem::path stateDirectory;
  std::string executable;                 // how to run this program again
  std::filesystem::path rootsFile;        // the one this agent reads
  std::filesystem::path defaultRootsFile; // the one --authorize-root writes unless told otherwise
  std::vector<Root> roots;
  std::optional<std::int64_t> snapshotMaxDepth;  // --provider-snapshot-max-depth: the counts stop there
  std::optional<Listener> listener;              // absent while the LAN API is off
  std::vector<std::string> lanAddresses;         // this machine's LAN IPv4 addresses

  // How a phone away from home reaches the listener.
  std::optional<std::string> relayBaseURL;       // the relay bridge runs through this relay
  std::vector<std::string> publicEndpoints;      // configured public https endpoints
  bool routerPortMapping = false;                // the HTTPS port is mapped on the router (UPnP)
};

class AgentBanner {
 public:
  // The start banner, a few lines each ending in "\n". Each folder's count is of the items below
  // it in the snapshot (files and folders), as the tray's rows count; with a depth limit a line
  // says that the counts stop at it. With a listener it says how a phone away from home reaches
  // it: through the relay, or, with none configured, only on the LAN and at the public endpoints
  // and router mapping there are.
  static std::string text(const AgentBannerFacts& facts);

  // "once: <r> roots, <i> items, <c> changes written, <s> s\n". `changesWritten` below zero (a
  // journal that started anew) counts as zero.
  static std::string onceSummary(std::int64_t rootCount, std::int64_t itemCount, std::int64_t changesWritten,
                                 std::chrono::milliseconds duration);
};

}  // namespace kestrova
