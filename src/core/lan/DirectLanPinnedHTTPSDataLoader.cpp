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
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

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

Target targetOf(const std::string& url) {
  const auto components = URLComponents::parse(url);
  if (!components) throw URLError(URLErrorCode::badURL, "Not a URL: " + url);
  if (UnicodeText::lowercased(components->scheme) != "https") {
    throw URLError(URLErrorCode::unsupportedURL, "Only https URLs are accepted: " + url);
  }
  const std::string host = components->decodedHost();
  if (host.empty()) throw URLError(URLErrorCode::badURL, "The URL has no host: " + url);
  Target target;
  target.host = host;
  target.port = components->port && !components->port->empty() ? *components->port : "443";
  target.hostForHeader = *components->host;
  return target;
}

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

// Waits for `events` on fd until the deadline; false when the deadline passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

int connectedSocket(const Target& target, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw URLError(URLErrorCode::cannotFindHost, "A server with the specified hostname could not be found: " + target.host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  bool timedOut = false;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        timedOut = true;
        ::close(fd);
        break;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    ::close(fd);
  }
  if (timedOut) throw URLError(URLErrorCode::timedOut, "The request timed out connecting to " + target.host);
  throw URLError(URLErrorCode::cannotConnectToHost, "Could not connect to the server " + target.host + ":" + target.port);
}

Bytes derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes bytes;
  if (length > 0) bytes.assign(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

class TLSClient {
 public:
  TLSClient(int fd, const Target& target, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) failTLS("TLS is unavailable");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // The pin replaces chain and name checks: a self-signed certificate is the normal case.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) failTLS("TLS is unavailable");
    in6_addr ignored;
    if (::inet_pton(AF_INET, target.host.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, target.host.c_str(), &ignored) != 1) {
      SSL_set_tlsext_host_name(ssl_, target.host.c_str());
    }
    for (;;) {
      const int result = SSL_connect(ssl_);
      if (result == 1) break;
      waitOrFail(result, "The TLS handshake failed");
    }
  }
  ~TLSClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // The peer's chain leaf first, each certificate in DER form; empty when the peer sent none.
  std::vector<Bytes> peerChainDER() const {
    std::vector<Bytes> chain;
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
      waitOrFail(result, "The network connection was lost while sending");
    }
  }

  // Appends what arrives next; false at the end of the stream.
  bool receiveSome(std::string& into) {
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
        ERR_clear_error();
        return false;
      }
      waitOrFail(result, "The network connection was lost while receiving");
    }
  }

 private:
  [[noreturn]] static void failTLS(const std::string& what) {
    ERR_clear_error();
    throw URLError(URLErrorCode::secureConnectionFailed, what);
  }

  void waitOrFail(int result, const std::string& what) {
    const int error = SSL_get_error(ssl_, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      ERR_clear_error();
      throw URLError(what.starts_with("The TLS") ? URLErrorCode::secureConnectionFailed
                                                 : URLErrorCode::networkConnectionLost,
                     what);
    }
    if (!waitFor(fd_, events, deadline_)) throw URLError(URLErrorCode::timedOut, "The request timed out.");
  }

  int fd_;
  Clock::time_point deadline_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(left[index])) != std::tolower(static_cast<unsigned char>(right[index]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void unparsable(const std::string& why) {
  throw URLError(URLErrorCode::cannotParseResponse, "The server's answer is not HTTP: " + why);
}

std::string trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Reads one whole answer; interim 1xx heads are skipped.
DirectLanLoadedResponse readAnswer(TLSClient& tls, const std::string& url, bool headRequest) {
  std::string received;
  bool open = true;
  const auto more = [&] {
    if (!open || !tls.receiveSome(received)) open = false;
    return open;
  };
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      if (received.size() > 65536) unparsable("the head is too long");
      if (!more()) {
        if (received.empty()) {
          throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
        }
        unparsable("the head ended early");
      }
    }
    DirectLanLoadedResponse loaded;
    loaded.response.url = url;
    std::string_view head(received.data(), headEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') unparsable("no status line");
    int status = 0;
    for (std::size_t index = 9; index < 12; ++index) {
      if (statusLine[index] < '0' || statusLine[index] > '9') unparsable("no status code");
      status = status * 10 + (statusLine[index] - '0');
    }
    loaded.response.statusCode = status;
    std::string_view fields = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!fields.empty()) {
      const auto end = fields.find("\r\n");
      const std::string_view line = fields.substr(0, end);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) unparsable("a header line without a name");
      loaded.response.headers.emplace_back(std::string(line.substr(0, colon)), trimmedSpaces(line.substr(colon + 1)));
      fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    }
    received.erase(0, headEnd + 4);
    if (status >= 100 && status < 200) continue;

    const auto limitBody = [](std::size_t size) {
      if (size > DirectLanPinnedHTTPSDataLoader::maximumBodyBytes) {
        throw URLError(URLErrorCode::cannotDecodeContentData, "The answer's body is too large.");
      }
    };
    const auto encoding = loaded.response.value("Transfer-Encoding");
    const auto length = loaded.response.value("Content-Length");
    if (headRequest || status == 204 || status == 304) {
      return loaded;
    } else if (encoding && !equalsIgnoringCase(*encoding, "identity")) {
      if (!equalsIgnoringCase(*encoding, "chunked")) unparsable("transfer encoding " + *encoding);
      std::string body;
      for (;;) {
        std::size_t sizeEnd;
        while ((sizeEnd = received.find("\r\n")) == std::string::npos) {
          if (!more()) throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
        }
        std::size_t size = 0;
        std::size_t index = 0;
        for (; index < sizeEnd && std::isxdigit(static_cast<unsigned char>(received[index])); ++index) {
          size = size * 16 + static_cast<std::size_t>(std::stoi(received.substr(index, 1), nullptr, 16));
          limitBody(size);
        }
        if (index == 0) unparsable("a chunk without a size");
        received.erase(0, sizeEnd + 2);
        if (size == 0) break;
        while (received.size() < size + 2) {
          if (!more()) throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
        }
        body.append(received, 0, size);
        limitBody(body.size());
        received.erase(0, size + 2);
      }
      loaded.body = bytesOf(body);
      return loaded;
    } else if (length) {
      std::size_t expected = 0;
      if (length->empty() || length->find_first_not_of("0123456789") != std::string::npos || length->size() > 12) {
        unparsable("Content-Length " + *length);
      }
      expected = static_cast<std::size_t>(std::stoull(*length));
      limitBody(expected);
      while (received.size() < expected) {
        if (!more()) throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost.");
      }
      loaded.body = bytesOf(std::string_view(received).substr(0, expected));
      return loaded;
    } else {
      while (more()) limitBody(received.size());
      loaded.body = bytesOf(received);
      return loaded;
    }
  }
}

}  // namespace

DirectLanLoadedResponse DirectLanPinnedHTTPSDataLoader::responseData(const DirectLanURLRequest& request, const Bytes& body,
                                                                     const DirectLanServerTrustPolicy& serverTrustPolicy) {
  const Target target = targetOf(request.url);
  const double seconds = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                             ? std::min(request.timeoutInterval, 86'400.0)
                             : 60.0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  const Socket socket(connectedSocket(target, deadline));
  TLSClient tls(socket.fd(), target, deadline);

  if (!serverTrustPolicy.acceptsPeer(tls.peerChainDER())) {
    throw URLError(URLErrorCode::secureConnectionFailed,
                   "The certificate of " + target.host + " does not match the pinned certificate.");
  }

  // POST and PUT always state their length, an empty body included; other bodiless methods send none.
  const bool sendsBody = !body.empty() || request.httpMethod == "POST" || request.httpMethod == "PUT";
  const Bytes wire = makeHTTPRequestData(request, target.hostForHeader, sendsBody ? std::optional<Bytes>(body) : std::nullopt,
                                         false);
  tls.sendAll(viewOf(wire));
  return readAnswer(tls, request.url, request.httpMethod == "HEAD");
}

Bytes DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(const DirectLanURLRequest& request, const std::string& host,
                                                          const std::optional<Bytes>& body, bool keepAlive) {
  const auto url = URLComponents::parse(request.url);
  if (!url || !url->host) throw URLError(URLErrorCode::badURL, "Not a URL with a host: " + request.url);
  DirectLanURLRequest head = request;
  head.setValue("Host", hostHeader(*url, host));
  head.setValue("Connection", keepAlive ? "keep-alive" : "close");
  head.setValue("Accept", request.value("Accept").value_or("*/*"));
  if (body) {
    head.setValue("Content-Length", std::to_string(body->size()));
  } else {
    std::erase_if(head.headers, [](const auto& field) { return equalsIgnoringCase(field.first, "Content-Length"); });
  }
  std::stable_sort(head.headers.begin(), head.headers.end(), [](const auto& left, const auto& right) {
    return UnicodeText::lowercased(left.first) < UnicodeText::lowercased(right.first);
  });

  std::string target = url->percentEncodedPath.empty() ? "/" : url->percentEncodedPath;
  if (url->percentEncodedQuery && !url->percentEncodedQuery->empty()) target += "?" + *url->percentEncodedQuery;
  std::string text = (request.httpMethod.empty() ? std::string("GET") : request.httpMethod) + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) {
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
  std::string_view port = *url.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port == defaultPort ? host : host + ":" + std::string(port);
}

DirectLanDataLoader DirectLanPinnedHTTPSDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy) {
  return [serverTrustPolicy](const DirectLanURLRequest& request) {
    return responseData(request, request.httpBody, serverTrustPolicy);
  };
}

}  // namespace kestrova
