/*
 * Sends one HTTP/1.1 request over a new TLS connection and returns the parsed answer. responseData
 * resolves and connects, completes the handshake, tests the peer's certificates against the trust
 * policy, and only then sends what makeHTTPRequestData built. It reads until the peer closes and
 * passes the bytes to parseHTTPResponse. The socket is non-blocking, so connecting and the TLS
 * calls wait through waitFor, sharing one deadline and one stop token. Transport failures surface
 * as URLError, a malformed answer as DirectLanSnapshotDownloaderError::invalidResponse.
 */
#include "core/lan/DirectLanPinnedHTTPSDataLoader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "core/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;       // decoded, no brackets
  std::string hostForHeader;  // as the URL writes it
  std::string port;
};

// The connection's end: an https URL with a host and a port the socket layer takes. Anything else
// is no request this loader can make.
Target targetOf(const std::string& url) {
  const auto components = URLComponents::parse(url);
  if (!components || UnicodeText::lowercased(components->scheme) != "https") {
    throw DirectLanSnapshotDownloaderError::invalidResponse();
  }
  const std::string host = components->decodedHost();
  if (host.empty()) throw DirectLanSnapshotDownloaderError::invalidResponse();
  Target target;
  target.host = host;
  target.port = "443";
  if (components->port && !components->port->empty()) {
    const std::string& port = *components->port;
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number: 80a, 0 and 65536 are refused. Writing the number back drops
    // leading zeros, so 0443 becomes 443.
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    target.port = std::to_string(number);
  }
  target.hostForHeader = *components->host;
  return target;
}

// Owns one descriptor and closes it at the end of its scope. Copies are forbidden because two
// owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on fd until the deadline; false when the deadline passed. Throws
// URLError(cancelled) once `stop` is asked to stop, which is looked at every 100 ms.
bool waitFor(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "cancelled");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast cuts off fractions, so less than 1 ms left counts as passed.
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    // Waiting in slices keeps the stop check timely: with 250 ms left the polls last at most 100,
    // 100 and 50 ms.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 100)));
    // Also true for an error or hang-up on the socket, so the caller must still examine the result
    // of its next call.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// Tries the resolved addresses in order and returns the first that connects. The caller owns the
// returned descriptor.
int connectedSocket(const Target& target, Clock::time_point deadline, const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already digits, so no service name lookup is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw URLError(URLErrorCode::cannotFindHost, "A server with the specified hostname could not be found: " + target.host);
  }
  // Frees the address list on each way out, the exceptions included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  bool timedOut = false;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Non-blocking mode matters beyond connect: the TLS calls later rely on it to return instead
    // of hanging past the deadline.
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      bool writable = false;
      try {
        writable = waitFor(fd, POLLOUT, deadline, stop);
      } catch (...) {
        ::close(fd);
        // Nothing owns the descriptor yet, hence the close by hand before a cancellation travels
        // on.
        throw;
      }
      if (!writable) {
        timedOut = true;
        ::close(fd);
        // The deadline is common to the addresses, so the next one would have no time left.
        break;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // Writable only means that the attempt has ended. SO_ERROR tells how: 0 is connected, while
      // a value such as ECONNREFUSED moves on to the next address.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    ::close(fd);
  }
  if (timedOut) throw URLError(URLErrorCode::timedOut, "The request timed out connecting to " + target.host);
  throw URLError(URLErrorCode::cannotConnectToHost, "Could not connect to the server " + target.host + ":" + target.port);
}

Bytes derOf(X509* certificate) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, which must go back through
  // OPENSSL_free. A failed encoding yields empty bytes.
  const int length = i2d_X509(certificate, &der);
  Bytes bytes;
  if (length > 0) bytes.assign(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// A TLS client session whose handshake is complete once the constructor returns. It borrows the
// descriptor, which must outlive it, and leaves the judgement of the peer's certificates to the
// caller.
class TLSClient {
 public:
  TLSClient(int fd, const Target& target, Clock::time_point deadline, std::stop_token stop)
      : fd_(fd), deadline_(deadline), stop_(std::move(stop)) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) failTLS("TLS is unavailable");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // The pin replaces chain and name checks: a self-signed certificate is the normal case.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) failTLS("TLS is unavailable");
    in6_addr ignored;
    // Server name indication carries host names, not address literals, so it is set only when the
    // host parses as neither IPv4 nor IPv6. The 16-byte in6_addr has room for either result.
    if (::inet_pton(AF_INET, target.host.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, target.host.c_str(), &ignored) != 1) {
      SSL_set_tlsext_host_name(ssl_, target.host.c_str());
    }
    try {
      for (;;) {
        // On a non-blocking socket this returns before the handshake is done; the same call is
        // repeated after each wait until it gives 1.
        const int result = SSL_connect(ssl_);
        if (result == 1) break;
        waitOrFail(result, "The TLS handshake failed");
      }
    } catch (...) {
      // A constructor that throws gets no destructor call, so the TLS objects are released here.
      release();
      throw;
    }
  }
  ~TLSClient() { release(); }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // The peer's chain leaf first, each certificate in DER form; empty when the peer sent none.
  std::vector<Bytes> peerChainDER() const {
    std::vector<Bytes> chain;
    // This call hands over a reference that must be freed, unlike the chain below, which stays the
    // session's own.
    X509* leaf = SSL_get1_peer_certificate(ssl_);
    if (leaf == nullptr) return chain;
    chain.push_back(derOf(leaf));
    X509_free(leaf);
    // On the client side the stack the peer sent starts with the leaf again.
    if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_)) {
      for (int index = 1; index < sk_X509_num(sent); ++index) chain.push_back(derOf(sk_X509_value(sent, index)));
    }
    return chain;
  }

  void sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t written = 0;
      const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
      if (result == 1) {
        bytes.remove_prefix(written);
        continue;
      }
      // The retry passes the same unsent bytes again, as OpenSSL requires after a write that had
      // to wait.
      waitOrFail(result, "The network connection was lost while sending");
    }
  }

  // Appends what arrives next; false at the end of the stream.
  bool receiveSome(std::string& into) {
    // 16 KiB is the largest plaintext of one TLS record.
    char buffer[16384];
    for (;;) {
      std::size_t count = 0;
      const int result = SSL_read_ex(ssl_, buffer, sizeof buffer, &count);
      if (result == 1) {
        into.append(buffer, count);
        return true;
      }
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_ZERO_RETURN) return false;
      // A peer that closes without close_notify still ends an answer framed by the connection.
      if (error == SSL_ERROR_SYSCALL || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) ==
                                                                        SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // SSL_get_error looks at the thread's error queue, so a leftover entry could distort a
        // later result.
        ERR_clear_error();
        return false;
      }
      waitOrFail(result, "The network connection was lost while receiving");
    }
  }

 private:
  // Clearing the pointers makes a repeated call do nothing.
  void release() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
  }

  [[noreturn]] static void failTLS(const std::string& what) {
    ERR_clear_error();
    throw URLError(URLErrorCode::secureConnectionFailed, what);
  }

  // Returns when the failed call is worth repeating and throws otherwise. result must come from
  // the latest call on this session. The direction to wait for is taken from OpenSSL, since a read
  // may need to write and a write may need to read.
  void waitOrFail(int result, const std::string& what) {
    const int error = SSL_get_error(ssl_, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      ERR_clear_error();
      // The error code depends on the message's opening words: rewording the handshake text would
      // turn its failures into networkConnectionLost.
      throw URLError(what.starts_with("The TLS") ? URLErrorCode::secureConnectionFailed
                                                 : URLErrorCode::networkConnectionLost,
                     what);
    }
    if (!waitFor(fd_, events, deadline_, stop_)) throw URLError(URLErrorCode::timedOut, "The request timed out.");
  }

  int fd_;
  Clock::time_point deadline_;
  std::stop_token stop_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    // The cast is needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(left[index])) != std::tolower(static_cast<unsigned char>(right[index]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void refused() { throw DirectLanSnapshotDownloaderError::invalidResponse(); }

// Returns a view into text, valid only as long as the underlying characters are.
std::string_view trimmedBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The chunks of a chunked body joined; a body cut off before its last chunk was lost on the way.
Bytes dechunked(std::string_view framed) {
  std::string body;
  for (;;) {
    // Example: 4 CRLF Wiki CRLF 0 CRLF CRLF appends four bytes, then meets size 0 and returns
    // Wiki.
    const auto sizeEnd = framed.find("\r\n");
    if (sizeEnd == std::string_view::npos) {
      throw URLError(URLErrorCode::networkConnectionLost, "The answer ended inside its chunked body.");
    }
    std::size_t size = 0;
    // Cuts off a chunk extension: 1a;x=1 leaves 1a, which is 26 bytes. When there is no semicolon
    // find gives npos, the largest value, and min picks the line end.
    const std::string_view sizeText = framed.substr(0, std::min(sizeEnd, framed.find(';')));
    const auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (error != std::errc() || end != sizeText.data() + sizeText.size()) refused();
    framed.remove_prefix(sizeEnd + 2);
    // The zero-size chunk ends the body; trailer fields after it are ignored.
    if (size == 0) return bytesOf(body);
    if (framed.size() < size + 2) {
      throw URLError(URLErrorCode::networkConnectionLost, "The answer ended inside its chunked body.");
    }
    // The data must be followed directly by a line break; otherwise the stated size did not fit
    // the data.
    if (framed.substr(size, 2) != "\r\n") refused();
    body.append(framed.substr(0, size));
    framed.remove_prefix(size + 2);
  }
}

// Everything the peer sends until it closes its side; the deadline bounds the wait, so a peer that
// answers and keeps the connection open ends in timedOut.
std::string readUntilClosed(TLSClient& tls) {
  std::string received;
  while (tls.receiveSome(received)) {
    // Counts the head and chunk framing too, and is tested after the append, so the text can
    // exceed the limit by one read before this throws.
    if (received.size() > DirectLanPinnedHTTPSDataLoader::maximumAnswerBytes) {
      throw URLError(URLErrorCode::dataLengthExceedsMaximum, "The answer is too large.");
    }
  }
  return received;
}

}  // namespace

DirectLanLoadedResponse DirectLanPinnedHTTPSDataLoader::responseData(const DirectLanURLRequest& request, const Bytes& body,
                                                                     const DirectLanServerTrustPolicy& serverTrustPolicy) {
  const Target target = targetOf(request.url);
  // Zero, negative, infinite and NaN timeouts become 60 s, and long ones are capped at one day:
  // 2.5 gives 2500 ms, 200000 gives 86400 s. The cap also keeps the conversion to whole
  // milliseconds in range.
  const double seconds = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                             ? std::min(request.timeoutInterval, 86'400.0)
                             : 60.0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  // Declared before the TLS client so that it is destroyed after it, while the session still uses
  // the descriptor.
  const Socket socket(connectedSocket(target, deadline, request.stopToken));
  TLSClient tls(socket.fd(), target, deadline, request.stopToken);

  // OpenSSL's own verification is off, so this is the check that ties the connection to the paired
  // peer. It must stay ahead of sendAll, or headers and body would reach an unverified peer.
  if (!serverTrustPolicy.acceptsPeer(tls.peerChainDER())) {
    throw URLError(URLErrorCode::secureConnectionFailed,
                   "The certificate of " + target.host + " does not match the pinned certificate.");
  }

  // POST and PUT always state their length, an empty body included; other bodiless methods send none.
  const bool sendsBody = !body.empty() || request.httpMethod == "POST" || request.httpMethod == "PUT";
  // The final false asks for Connection: close. readUntilClosed depends on it, because the peer's
  // close is what ends the answer.
  const Bytes wire = makeHTTPRequestData(request, target.hostForHeader, sendsBody ? std::optional<Bytes>(body) : std::nullopt,
                                         false);
  tls.sendAll(viewOf(wire));
  const std::string received = readUntilClosed(tls);
  return parseHTTPResponse(ByteView(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()), request.url);
}

// Splits a complete answer into status, headers and body. The loop takes another turn only for an
// interim head.
DirectLanLoadedResponse DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(ByteView received, const std::string& url) {
  std::string_view rest(reinterpret_cast<const char*>(received.data()), received.size());
  for (;;) {
    const auto headEnd = rest.find("\r\n\r\n");
    // An empty answer, or one cut off inside its head, ends here.
    if (headEnd == std::string_view::npos) refused();
    std::string_view head = rest.substr(0, headEnd);
    rest.remove_prefix(headEnd + 4);

    const auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    std::vector<std::string_view> parts;
    // Makes at most three parts, the last keeping its spaces: HTTP/1.1 404 Not Found gives
    // HTTP/1.1, 404 and Not Found. The reason may be missing, as two parts suffice.
    while (parts.size() < 3) {
      while (!statusLine.empty() && statusLine.front() == ' ') statusLine.remove_prefix(1);
      if (statusLine.empty()) break;
      const auto space = parts.size() == 2 ? std::string_view::npos : statusLine.find(' ');
      parts.push_back(statusLine.substr(0, space));
      statusLine = space == std::string_view::npos ? std::string_view() : statusLine.substr(space);
    }
    if (parts.size() < 2) refused();
    int status = 0;
    const auto [statusEnd, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), status);
    // The code must be digits throughout, so 20x is refused.
    if (error != std::errc() || statusEnd != parts[1].data() + parts[1].size()) refused();

    DirectLanLoadedResponse loaded;
    loaded.response.url = url;
    loaded.response.statusCode = status;
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name(trimmedBlanks(line.substr(0, colon)));
      // A repeated header replaces the earlier one, whatever its case, so the last value is kept.
      std::erase_if(loaded.response.headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
      loaded.response.headers.emplace_back(name, std::string(trimmedBlanks(line.substr(colon + 1))));
    }
    // An interim head (100 Continue, 103 Early Hints) is followed by the real one.
    if (status >= 100 && status < 200) continue;

    const auto encoding = loaded.response.value("Transfer-Encoding");
    if (encoding && equalsIgnoringCase(trimmedBlanks(*encoding), "chunked")) {
      loaded.body = dechunked(rest);
    } else {
      // Without chunked framing, what follows the head up to the close is the body.
      loaded.body.assign(rest.begin(), rest.end());
    }
    return loaded;
  }
}

// Builds the request bytes. An unset body sends no Content-Length, while an empty one sends
// Content-Length: 0.
Bytes DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(const DirectLanURLRequest& request, const std::string& host,
                                                          const std::optional<Bytes>& body, bool keepAlive) {
  const auto url = URLComponents::parse(request.url);
  if (!url || !url->host) throw URLError(URLErrorCode::badURL, "Not a URL with a host: " + request.url);
  // Works on a copy: the Host and Connection values set below replace the caller's, and the
  // request itself is unchanged.
  DirectLanURLRequest head = request;
  head.setValue("Host", hostHeader(*url, host));
  head.setValue("Connection", keepAlive ? "keep-alive" : "close");
  head.setValue("Accept", request.value("Accept").value_or("*/*"));
  if (body) {
    head.setValue("Content-Length", std::to_string(body->size()));
  } else {
    // A length set by the caller would announce bytes that are not sent.
    std::erase_if(head.headers, [](const auto& field) { return equalsIgnoringCase(field.first, "Content-Length"); });
  }
  // Gives the headers a fixed order by lower-case name; the stable sort keeps entries of the same
  // name in their given order.
  std::stable_sort(head.headers.begin(), head.headers.end(), [](const auto& left, const auto& right) {
    return UnicodeText::lowercased(left.first) < UnicodeText::lowercased(right.first);
  });

  // The request line needs a path, so a URL with only the query x=1 asks for /?x=1.
  std::string target = url->percentEncodedPath.empty() ? "/" : url->percentEncodedPath;
  if (url->percentEncodedQuery && !url->percentEncodedQuery->empty()) target += "?" + *url->percentEncodedQuery;
  std::string text = (request.httpMethod.empty() ? std::string("GET") : request.httpMethod) + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) {
    // A line break inside a name or value would end the header early and let the remainder pass as
    // another header.
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      throw URLError(URLErrorCode::badURL, "A request header holds a line break: " + name);
    }
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  Bytes bytes = bytesOf(text);
  if (body) bytes.insert(bytes.end(), body->begin(), body->end());
  return bytes;
}

std::string DirectLanPinnedHTTPSDataLoader::hostHeader(const URLComponents& url, const std::string& host) {
  const std::string defaultPort = UnicodeText::lowercased(url.scheme) == "https" ? "443" : "80";
  if (!url.port || url.port->empty()) return host;
  // Leading zeros are dropped before the comparison, keeping at least one digit. For https, 443
  // and 0443 give the bare host, and 8443 gives host:8443.
  std::string_view port = *url.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port == defaultPort ? host : host + ":" + std::string(port);
}

DirectLanDataLoader DirectLanPinnedHTTPSDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy) {
  // The policy is captured by value, so the loader may outlive the argument. Each call opens a
  // connection of its own.
  return [serverTrustPolicy](const DirectLanURLRequest& request) {
    return responseData(request, request.httpBody, serverTrustPolicy);
  };
}

}  // namespace kestrova
