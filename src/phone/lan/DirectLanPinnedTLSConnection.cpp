#include "phone/lan/DirectLanPinnedTLSConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/NoSignalSocketBio.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace {

// Records are read ahead up to this much a read: a window of a megabyte arrives in a few reads.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// Outgoing records are gathered up to this much before they go to the socket: a chunk of several
// megabytes then costs a few dozen system calls rather than one per 16 KiB record, and the Mac
// receives it in large pieces.
constexpr int kWriteGatherBytes = 256 * 1024;

using SteadyClock = std::chrono::steady_clock;

// A stop is noticed within this slice of a wait.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);

// Waits for `events` on fd; throws timedOut past the deadline and cancelled on a stop.
void waitFor(int fd, short events, SteadyClock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) throw URLError(URLErrorCode::cancelled, "The request was cancelled.");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) throw URLError(URLErrorCode::timedOut, "The request timed out.");
    const auto slice = stop.stop_possible() ? std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kStopCheckInterval))
                                            : std::min(left, std::chrono::milliseconds(60'000));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) return;  // let the next call report the error
  }
}

int connectedSocket(const std::string& host, const std::string& port, SteadyClock::time_point deadline,
                    const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw URLError(URLErrorCode::cannotFindHost, "A server with the specified hostname could not be found: " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) continue;
    // Requests leave in whole writes: holding back a request's short last segment until the
    // previous one is acknowledged would add the peer's delayed acknowledgement to every exchange.
    SocketCalls::setNoDelay(fd);
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      try {
        waitFor(fd, POLLOUT, deadline, stop);
      } catch (...) {
        ::close(fd);
        throw;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    }
    ::close(fd);
  }
  throw URLError(URLErrorCode::cannotConnectToHost, "Could not connect to the server " + host + ":" + port);
}

Bytes derOf(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes bytes;
  if (length > 0) bytes.assign(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

[[noreturn]] void failTLS(const std::string& what) {
  ERR_clear_error();
  throw URLError(URLErrorCode::secureConnectionFailed, what);
}

}  // namespace

std::unique_ptr<DirectLanPinnedTLSConnection> DirectLanPinnedTLSConnection::open(
    const std::string& host, const std::string& port, const DirectLanServerTrustPolicy& serverTrustPolicy,
    Deadline deadline, std::stop_token stop) {
  const int fd = connectedSocket(host, port, deadline, stop);
  std::unique_ptr<DirectLanPinnedTLSConnection> connection;
  try {
    connection.reset(new DirectLanPinnedTLSConnection(fd, host, deadline, stop));
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (!serverTrustPolicy.acceptsPeer(connection->peerChainDER())) {
    throw URLError(URLErrorCode::secureConnectionFailed, "The certificate of " + host + " does not match the pinned certificate.");
  }
  return connection;
}

DirectLanPinnedTLSConnection::DirectLanPinnedTLSConnection(int fd, const std::string& host, Deadline deadline,
                                                           const std::stop_token& stop)
    : fd_(fd) {
  try {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) failTLS("TLS is unavailable");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // The pin replaces chain and name checks: a self-signed certificate is the normal case.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) failTLS("TLS is unavailable");
    // Reads straight from the socket; writes through a gathering buffer that sendAll flushes (the
    // handshake and alerts flush it themselves). A Mac that closes while a request is still going
    // out (one sent behind another, say) is a failed send, never a SIGPIPE in the host process.
    BIO* socket = NoSignalSocketBio::make(fd);
    BIO* gathering = BIO_new(BIO_f_buffer());
    if (socket == nullptr || gathering == nullptr || BIO_set_write_buffer_size(gathering, kWriteGatherBytes) != 1) {
      BIO_free(socket);
      BIO_free(gathering);
      failTLS("TLS is unavailable");
    }
    BIO_up_ref(socket);  // one reference for each direction
    BIO_push(gathering, socket);
    SSL_set_bio(ssl_, socket, gathering);
    // Records are read several at a time rather than header and body apart: bulk answers cost a
    // quarter of the reads.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
    in6_addr ignored;
    if (::inet_pton(AF_INET, host.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, host.c_str(), &ignored) != 1) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    for (;;) {
      const int result = SSL_connect(ssl_);
      if (result == 1) break;
      waitOrFail(result, "The TLS handshake failed", deadline, stop);
    }
  } catch (...) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    throw;  // the caller closes fd
  }
}

DirectLanPinnedTLSConnection::~DirectLanPinnedTLSConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  ::close(fd_);
}

std::vector<Bytes> DirectLanPinnedTLSConnection::peerChainDER() const {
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

void DirectLanPinnedTLSConnection::sendAll(ByteView bytes, Deadline deadline, std::stop_token stop) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (result == 1) {
      bytes = bytes.subspan(written);
      continue;
    }
    waitOrFail(result, "The network connection was lost while sending", deadline, stop);
  }
  BIO* gathering = SSL_get_wbio(ssl_);
  for (;;) {
    if (BIO_flush(gathering) == 1) return;
    if (!BIO_should_retry(gathering)) {
      ERR_clear_error();
      throw URLError(URLErrorCode::networkConnectionLost, "The network connection was lost while sending");
    }
    waitFor(fd_, POLLOUT, deadline, stop);
  }
}

std::size_t DirectLanPinnedTLSConnection::receiveSome(std::uint8_t* buffer, std::size_t maximumLength, Deadline deadline,
                                                      std::stop_token stop) {
  for (;;) {
    std::size_t count = 0;
    const int result = SSL_read_ex(ssl_, buffer, maximumLength, &count);
    if (result == 1) return count;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) {
      ended_ = true;
      return 0;
    }
    // A peer that closes without close_notify still ends an answer framed by the connection.
    if (error == SSL_ERROR_SYSCALL ||
        (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      ended_ = true;
      return 0;
    }
    waitOrFail(result, "The network connection was lost while receiving", deadline, stop);
  }
}

bool DirectLanPinnedTLSConnection::isViable() {
  if (ended_ || SSL_has_pending(ssl_) == 1) return false;
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  if (ready < 0) return false;
  if (ready > 0) {
    // Readable may only mean TLS records that carry no data (session tickets after the handshake):
    // a peek consumes those and tells them from data or the end of the stream.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    std::uint8_t byte = 0;
    std::size_t count = 0;
    if (SSL_peek_ex(ssl_, &byte, 1, &count) == 1) return false;
    const bool onlyRecords = SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    if (!onlyRecords) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void DirectLanPinnedTLSConnection::cancel() { ::shutdown(fd_, SHUT_RDWR); }

void DirectLanPinnedTLSConnection::waitOrFail(int result, const char* what, Deadline deadline, const std::stop_token& stop) {
  const int error = SSL_get_error(ssl_, result);
  short events = 0;
  if (error == SSL_ERROR_WANT_READ) events = POLLIN;
  if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) {
    ERR_clear_error();
    throw URLError(std::string_view(what).starts_with("The TLS") ? URLErrorCode::secureConnectionFailed
                                                                 : URLErrorCode::networkConnectionLost,
                   what);
  }
  waitFor(fd_, events, deadline, stop);
}

}  // namespace kestrova
