// A stand-in for a home router's UPnP gateway, for tests and benchmarks on one machine: it answers
// an SSDP search on a UDP port of 127.0.0.1 (the tests point the agent's search there instead of
// the LAN's multicast group), serves a device description and answers the four SOAP actions of a
// WAN connection service from a mapping table of its own. Faults are scripted on the command line.
//
//   kestrova_upnp_standin [--description FILE] [--location URL] [--external-ip IP]
//                         [--entry EXT:CLIENT:PORT:ENABLED:LEASE]... [--refuse ACTION:CODE[:TEXT]]...
//                         [--stall]
//
// Prints "ssdp port S http port H" once both sockets listen. Routes:
//   GET  /rootDesc.xml   the description: FILE with every "@HTTP@" replaced by "127.0.0.1:H", or a
//                        built-in one with one WANIPConnection service at /ctl
//   POST /ctl            SOAP; each --refuse answers the next call of ACTION with a 500 fault
//   GET  /calls          one line per exchange so far: "GET /rootDesc.xml" or, for SOAP,
//                        "<action> <name>=<value>&..."
// --stall: HTTP connections are accepted and never answered. --location: the LOCATION sent in
// SSDP answers (default http://127.0.0.1:H/rootDesc.xml).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row of the mapping table. The values stay the strings they arrived as, from --entry or
// AddPortMapping, and go back out unparsed.
struct Entry {
  std::string client;
  std::string port;
  std::string enabled;
  std::string lease;
};

// One scripted fault. Either string may be empty, and fault() then leaves out that element.
struct Refusal {
  std::string code;
  std::string text;
};

// Filled by main before the search thread starts. After that only entries and refusals change, in
// control() under stateLock, so the other fields are read without it.
struct Settings {
  std::string descriptionFile;
  std::string location;
  std::string externalIP = "203.0.113.7";
  bool stall = false;
  std::map<std::string, Entry> entries;                      // by external port
  std::map<std::string, std::deque<Refusal>> refusals;       // by action
};

Settings settings;
// Guards calls, and the entries and refusals inside settings.
std::mutex stateLock;
std::vector<std::string> calls;
// Set in main before the search thread starts and constant from then on, so both threads read it
// without the lock.
int httpPort = 0;

// Empty parts in the middle are kept but an empty last one is not: "a::b" gives three parts,
// "a:b:" gives two, and an empty text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// Binds to port 0 of the loopback address, since the zeroed address leaves sin_port unset: the
// kernel picks a free port and getsockname tells which. If socket() fails, bind fails on the bad
// descriptor, so that also ends in -1.
int boundSocket(int type, int& port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

void answerSearches(int fd) {
  char buffer[8192];
  for (;;) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (got <= 0) continue;
    const std::string search(buffer, static_cast<std::size_t>(got));
    // Only the start of the datagram is checked. The search target is not read, so every search
    // gets the same upnp:rootdevice answer.
    if (search.rfind("M-SEARCH", 0) != 0) continue;
    const std::string location =
        settings.location.empty() ? "http://127.0.0.1:" + std::to_string(httpPort) + "/rootDesc.xml" : settings.location;
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " +
                               location + "\r\nSERVER: stand-in\r\n\r\n";
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
  }
}

// The service sits three devices deep, the nesting a gateway description has. The control URL is
// relative, so it needs no port, but its path must match the POST route in serve().
std::string builtInDescription() {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL>"
         "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

// The answer element is named after the action, so AddPortMapping is answered with
// AddPortMappingResponse. The service type is fixed, whatever a --description file names.
std::string soapAnswer(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

// The UPnP error travels in the detail of a SOAP fault. "--refuse AddPortMapping:718" gives an
// errorCode of 718 and no errorDescription.
std::string fault(const std::string& code, const std::string& text) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" +
         (code.empty() ? std::string() : "<errorCode>" + code + "</errorCode>") +
         (text.empty() ? std::string() : "<errorDescription>" + text + "</errorDescription>") +
         "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// The status and body of one SOAP call.
std::pair<int, std::string> control(const std::string& action, const std::string& body) {
  std::map<std::string, std::string> arguments;
  std::string logged;
  // Arguments are flat "<NewName>value</NewName>" elements; nothing more is needed of the body.
  for (auto open = body.find("<New"); open != std::string::npos; open = body.find("<New", open + 1)) {
    // For "<NewEnabled>1</NewEnabled>", the name runs from behind '<' to '>' and the value from
    // there to "</". The closing tag starts with "</New", so the loop's search for "<New" passes
    // over it.
    const auto nameEnd = body.find('>', open);
    const auto valueEnd = body.find("</", nameEnd);
    if (nameEnd == std::string::npos || valueEnd == std::string::npos) break;
    const std::string name = body.substr(open + 1, nameEnd - open - 1);
    const std::string value = body.substr(nameEnd + 1, valueEnd - nameEnd - 1);
    arguments[name] = value;
    // The log keeps the order of the body. A name sent twice appears twice here, while the map
    // keeps its last value.
    logged += (logged.empty() ? "" : "&") + name + "=" + value;
  }
  // Held until the return, so the log line, the use of a refusal and the change to the table
  // happen as one step.
  std::lock_guard guard(stateLock);
  // Logged before anything is decided, so refused and unknown actions show up in /calls too.
  calls.push_back(action + " " + logged);
  // Each refusal serves one call, in command-line order, and leaves the table untouched. With two
  // for AddPortMapping, the third call is the first to store a mapping.
  if (auto refusal = settings.refusals.find(action); refusal != settings.refusals.end() && !refusal->second.empty()) {
    // Copied, because pop_front destroys the element.
    const Refusal next = refusal->second.front();
    refusal->second.pop_front();
    return {500, fault(next.code, next.text)};
  }
  // A missing argument reads as an empty string. The port alone is the key: NewProtocol is logged
  // but plays no part in the lookup.
  const std::string port = arguments["NewExternalPort"];
  if (action == "GetExternalIPAddress") {
    return {200, soapAnswer(action, "<NewExternalIPAddress>" + settings.externalIP + "</NewExternalIPAddress>")};
  }
  if (action == "GetSpecificPortMappingEntry") {
    const auto found = settings.entries.find(port);
    if (found == settings.entries.end()) return {500, fault("714", "NoSuchEntryInArray")};
    const Entry& entry = found->second;
    return {200, soapAnswer(action, "<NewInternalPort>" + entry.port + "</NewInternalPort><NewInternalClient>" +
                                        entry.client + "</NewInternalClient><NewEnabled>" + entry.enabled +
                                        "</NewEnabled><NewLeaseDuration>" + entry.lease + "</NewLeaseDuration>")};
  }
  if (action == "DeletePortMapping") {
    if (settings.entries.erase(port) == 0) return {500, fault("714", "NoSuchEntryInArray")};
    return {200, soapAnswer(action, "")};
  }
  if (action == "AddPortMapping") {
    // Replaces an existing mapping of the same port without complaint; a conflict error has to be
    // scripted with --refuse.
    settings.entries[port] = Entry{arguments["NewInternalClient"], arguments["NewInternalPort"], arguments["NewEnabled"],
                                   arguments["NewLeaseDuration"]};
    return {200, soapAnswer(action, "")};
  }
  // Also reached with an empty action, when the request had no usable SOAPAction header.
  return {500, fault("401", "Invalid Action")};
}

void respond(int fd, int status, const std::string& type, const std::string& body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  const std::string all = head + body;
  // send may take only part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
  // turns a client that has hung up into an error here instead of a SIGPIPE that would end the
  // process.
  for (std::size_t sent = 0; sent < all.size();) {
    const ssize_t wrote = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
}

// Handles one request and leaves closing the socket to the caller. A client that closes before its
// request is complete gets no answer.
void serve(int fd) {
  std::string request;
  char buffer[65536];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    headEnd = request.find("\r\n\r\n");
  }
  // Lowercased for finding header names in any case. The copy keeps every byte offset, so a
  // position found in it also holds in the request.
  std::string lowerHead = request.substr(0, headEnd);
  for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const auto at = lowerHead.find("content-length:"); at != std::string::npos) {
    // 15 is the length of "content-length:"; stoul skips the space behind it and stops at the line
    // end.
    length = std::stoul(lowerHead.substr(at + 15));
  }
  // The first loop may have read some of the body already. With the head ending at 200 and a
  // length of 300, reading goes on until 504 bytes are there, the 4 being the blank line's
  // separator.
  while (request.size() < headEnd + 4 + length) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string body = request.substr(headEnd + 4);
  const std::string requestLine = request.substr(0, request.find("\r\n"));
  const auto words = split(requestLine, ' ');
  const std::string target = words.size() > 1 ? words[1] : "";
  if (words[0] == "GET" && target == "/rootDesc.xml") {
    {
      // Locked in a scope of its own, so the lock is free again before the file is read and the
      // answer sent.
      std::lock_guard guard(stateLock);
      calls.push_back("GET " + target);
    }
    std::string description = builtInDescription();
    if (!settings.descriptionFile.empty()) {
      // Read anew for each request, so a changed file shows in the next answer. The port is known
      // only at run time, hence the placeholder.
      std::ifstream file(settings.descriptionFile, std::ios::binary);
      description.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      description = replaced(description, "@HTTP@", "127.0.0.1:" + std::to_string(httpPort));
    }
    respond(fd, 200, "text/xml", description);
  } else if (words[0] == "GET" && target == "/calls") {
    // Asking for the log adds no line to it, so a test can poll this route without changing what
    // it reads.
    std::string all;
    std::lock_guard guard(stateLock);
    for (const auto& call : calls) all += call + "\n";
    respond(fd, 200, "text/plain", all);
  } else if (words[0] == "POST" && target == "/ctl") {
    const auto at = lowerHead.find("soapaction:");
    // Cut from the original request, since control() compares action names with their case. A
    // header ending in `#AddPortMapping"` yields AddPortMapping once the part up to '#' and the
    // closing quote are gone.
    const std::string header = at == std::string::npos ? "" : request.substr(at, request.find("\r\n", at) - at);
    const auto hash = header.find('#');
    std::string action = hash == std::string::npos ? "" : header.substr(hash + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    const auto [status, answer] = control(action, body);
    respond(fd, status, "text/xml; charset=\"utf-8\"", answer);
  } else {
    respond(fd, 404, "text/plain", "not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    const std::string value = index + 1 < argc ? argv[index + 1] : "";
    // Takes no value, so it is handled before the step below that consumes one.
    if (option == "--stall") {
      settings.stall = true;
      continue;
    }
    ++index;
    if (option == "--description") {
      settings.descriptionFile = value;
    } else if (option == "--location") {
      settings.location = value;
    } else if (option == "--external-ip") {
      settings.externalIP = value;
    } else if (option == "--entry") {
      const auto parts = split(value, ':');
      // All five parts are required. "80:host:8080:1:0" maps external port 80 to port 8080 of
      // host, enabled, with lease 0.
      if (parts.size() != 5) return 2;
      settings.entries[parts[0]] = Entry{parts[1], parts[2], parts[3], parts[4]};
    } else if (option == "--refuse") {
      auto parts = split(value, ':');
      // Pads a missing code or text with empty strings, so the indexes below exist. Anything
      // behind a third colon is dropped.
      parts.resize(3);
      settings.refusals[parts[0]].push_back(Refusal{parts[1], parts[2]});
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  int ssdpPort = 0;
  const int udp = boundSocket(SOCK_DGRAM, ssdpPort);
  // Fills in httpPort, which the search thread puts into its LOCATION, so this must come before
  // that thread starts.
  const int tcp = boundSocket(SOCK_STREAM, httpPort);
  if (udp < 0 || tcp < 0 || ::listen(tcp, 16) != 0) return 1;
  std::thread(answerSearches, udp).detach();
  // Printed only once both sockets can take traffic, so a test may connect as soon as it reads the
  // line. endl flushes it, which matters when stdout is a pipe.
  std::cout << "ssdp port " << ssdpPort << " http port " << httpPort << std::endl;
  std::vector<int> held;  // stalled connections stay open until the process ends
  for (;;) {
    const int client = ::accept(tcp, nullptr, nullptr);
    if (client < 0) continue;
    if (settings.stall) {
      held.push_back(client);
      continue;
    }
    // Served on this one thread, so the next connection waits until this one is done.
    serve(client);
    ::close(client);
  }
}
