/*
 * Turns a set of facts into the text printed at start and after a single tick, without reading
 * files or keeping state. The start text is appended piece by piece in the order a reader sees it,
 * and small helpers build the parts that depend on the listener: its URLs, the host to use from
 * this machine, shell quoting and the way in from outside. Without a listener those parts give way
 * to one line saying how to turn it on. Secrets stay out because the printed commands read them
 * from their files when run.
 */
#include "agent/runtime/AgentBanner.h"

#include <cstdio>

namespace kestrova {
namespace {

bool listensEverywhere(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

// Where a client on this machine reaches the listener.
std::string localHost(const std::string& host) { return listensEverywhere(host) ? "127.0.0.1" : host; }

// Leaves a path without blanks, quotes, dollar signs, backquotes or backslashes as it is; another
// is wrapped in single quotes, inside which the shell expands nothing.
std::string quoted(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of(" \t'\"$`\\") == std::string::npos) return text;
  std::string result = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string addressesLine(const AgentBannerFacts& facts, const AgentBannerFacts::Listener& listener) {
  std::vector<std::string> hosts;
  // A wildcard host is not an address to connect to, so it is replaced by the LAN addresses with
  // loopback last. One LAN address and an HTTPS port thus give four URLs, http before https for
  // each host.
  if (listensEverywhere(listener.host)) {
    hosts = facts.lanAddresses;
    hosts.push_back("127.0.0.1");
  } else {
    hosts.push_back(listener.host);
  }
  std::string line;
  for (const auto& host : hosts) {
    if (!line.empty()) line += ", ";
    line += "http://" + host + ":" + std::to_string(listener.httpPort);
    if (listener.httpsPort) line += ", https://" + host + ":" + std::to_string(*listener.httpsPort);
  }
  return line;
}

std::string awayFromHomeLine(const AgentBannerFacts& facts) {
  // A configured relay settles the matter, so public endpoints and the router mapping are named
  // only without one.
  if (facts.relayBaseURL) return "  away from home: through the relay " + *facts.relayBaseURL + "\n";
  std::string line = "  away from home: no relay configured, so a phone reaches this computer only on the LAN";
  for (const auto& endpoint : facts.publicEndpoints) line += " or at " + endpoint;
  if (facts.routerPortMapping) line += " or at the router's public address (UPnP)";
  return line + "\n";
}

}  // namespace

std::string AgentBanner::text(const AgentBannerFacts& facts) {
  std::string text = "Kestrova agent " + facts.version + "\n";
  text += "  state folder: " + facts.stateDirectory.string() + "\n";
  if (facts.roots.empty()) text += "  serving: no folder yet\n";
  for (const auto& root : facts.roots) {
    // A count of 0 prints "0 items", which differs from an absent count: that folder has not been
    // scanned.
    text += "  serving: " + root.path + " (" +
            (root.itemCount ? std::to_string(*root.itemCount) + (*root.itemCount == 1 ? " item" : " items")
                            : std::string("not scanned yet")) +
            ")\n";
  }
  if (facts.snapshotMaxDepth) {
    text += "  snapshot depth: " + std::to_string(*facts.snapshotMaxDepth) +
            " levels below each folder; the counts and the snapshot route stop there, browsing through the "
            "folder index does not\n";
  }
  std::string addCommand = facts.executable + " --authorize-root --authorize-root-path DIR";
  // --authorize-root writes the default file unless told otherwise, so without this option the new
  // folder would land in a file this agent does not read.
  if (facts.rootsFile != facts.defaultRootsFile) addCommand += " --roots-file " + quoted(facts.rootsFile);
  text += "  add a folder: " + addCommand + " (the running agent picks it up)\n";

  if (!facts.listener) {
    text += "  LAN API: off (--enable-lan-api turns it on)\n";
  } else {
    const auto& listener = *facts.listener;
    text += "  listening: " + addressesLine(facts, listener) + "\n";
    if (listener.certificatePin) text += "  certificate SHA-256: " + *listener.certificatePin + "\n";
    const std::string local = localHost(listener.host);
    if (listener.bearerAccepted && listener.tokenFile) {
      // HTTPS is chosen only when there is also a certificate file to hand to curl; with the port
      // alone the command uses the plain HTTP port.
      const bool https = listener.httpsPort && listener.certificateFile;
      const std::string base = https ? "https://" + local + ":" + std::to_string(*listener.httpsPort)
                                     : "http://" + local + ":" + std::to_string(listener.httpPort);
      text += "  check it: curl";
      if (https) text += " --cacert " + quoted(*listener.certificateFile);
      // The double quotes let the user's shell run cat, so the banner shows the token file's path
      // and not the token.
      text += " -H \"Authorization: Bearer $(cat " + quoted(*listener.tokenFile) + ")\" " + base +
              "/kestrova/v2/status\n";
    }
    if (listener.pairingAvailable) {
      text += "  pair a phone: curl -X POST -H \"X-Kestrova-Local-Token: $(cat " +
              quoted(facts.stateDirectory / "local-ui-token") + ")\" http://127.0.0.1:" +
              std::to_string(listener.httpPort) +
              "/kestrova/local/pairing/invite, then show its \"payload\" to the phone as a QR code\n";
    } else {
      text += "  pairing: needs HTTPS and a device registry (--lan-api-https-port, --lan-api-device-registry)\n";
    }
    text += awayFromHomeLine(facts);
  }
  text += "  stop: Ctrl-C or SIGTERM (a second one exits at once)\n";
  return text;
}

std::string AgentBanner::onceSummary(std::int64_t rootCount, std::int64_t itemCount, std::int64_t changesWritten,
                                     std::chrono::milliseconds duration) {
  char seconds[32];
  // One decimal: 1234 ms prints as 1.2 and 40 ms as 0.0.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(duration.count()) / 1000.0);
  // The plural is chosen from the raw count and the number from the clamped one; they agree, since
  // -3 prints "0 changes" and only 1 is singular.
  return "once: " + std::to_string(rootCount) + (rootCount == 1 ? " root, " : " roots, ") +
         std::to_string(itemCount) + (itemCount == 1 ? " item, " : " items, ") +
         std::to_string(changesWritten < 0 ? 0 : changesWritten) + (changesWritten == 1 ? " change" : " changes") +
         " written, " + seconds + " s\n";
}

}  // namespace kestrova
