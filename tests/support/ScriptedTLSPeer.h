#pragma once
// A TLS server on 127.0.0.1 with a fresh self-signed P-256 certificate, for the phone's pinned
// clients: each connection gets the scripted answer once its request head has arrived, and is then
// closed or, to play a server that never closes, held open until the peer is destroyed.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/Sha256.h"

namespace kestrova::testing {

class ScriptedTLSPeer {
 public:
  ScriptedTLSPeer(std::string answer, bool closesAfterAnswer) : answer_(std::move(answer)), closes_(closesAfterAnswer) {
    makeIdentity();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listenFd_, 8) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedTLSPeer() {
    stopping_ = true;
    thread_.join();
    for (const auto& [ssl, fd] : held_) {
      SSL_free(ssl);
      ::close(fd);
    }
    ::close(listenFd_);
    SSL_CTX_free(context_);
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }
  ScriptedTLSPeer(const ScriptedTLSPeer&) = delete;
  ScriptedTLSPeer& operator=(const ScriptedTLSPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The SHA-256 of the certificate's DER form, lower-case hex: the pin of this peer.
  std::string pin() const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate_, &der);
    const auto digest = Sha256::hash(ByteView(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : digest) {
      text += hex[byte >> 4];
      text += hex[byte & 0x0F];
    }
    return text;
  }
  // The request heads received so far, over all connections (bodies are read but not kept).
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void makeIdentity() {
    key_ = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    X509_set_version(certificate_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate_, name);
    X509_sign(certificate_, key_, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, certificate_);
    SSL_CTX_use_PrivateKey(context_, key_);
  }

  void serve() {
    while (!stopping_) {
      pollfd entry{listenFd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) answer(ssl);
      if (closes_) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
      } else {
        held_.emplace_back(ssl, fd);
      }
    }
  }

  // Reads the head and a body of its Content-Length first: closing with unread bytes would reset
  // the connection under the client's feet.
  void answer(SSL* ssl) {
    std::string request;
    char buffer[4096];
    const auto read = [&] {
      std::size_t count = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &count) != 1) return false;
      request.append(buffer, count);
      return true;
    };
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read()) return;
    }
    const std::size_t headEnd = request.find("\r\n\r\n") + 4;
    std::string lowered = request.substr(0, headEnd);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t bodyLength = 0;
    if (const auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
      bodyLength = std::strtoul(lowered.c_str() + at + 17, nullptr, 10);
    }
    while (request.size() < headEnd + bodyLength) {
      if (!read()) return;
    }
    {
      std::lock_guard lock(mutex_);
      received_ += request.substr(0, headEnd);
    }
    std::size_t written = 0;
    SSL_write_ex(ssl, answer_.data(), answer_.size(), &written);
  }

  std::string answer_;
  bool closes_;
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  SSL_CTX* context_ = nullptr;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::vector<std::pair<SSL*, int>> held_;  // the serving thread's own until it is joined
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace kestrova::testing
