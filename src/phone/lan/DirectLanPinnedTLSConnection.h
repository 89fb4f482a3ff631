#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// One TLS client connection to a Mac, trusted only by its pin: after the handshake the SHA-256 of
// the leaf certificate's DER form must equal the policy's pin, and only then can a byte be sent.
// No chain or name checks: the pin is the trust. Blocking I/O on the caller's thread; every call
// is bounded by its deadline and ends early when `stop` is requested.
//
// Throws URLError: cannotFindHost, cannotConnectToHost, timedOut (a deadline passed), cancelled
// (stop requested), secureConnectionFailed (handshake, no pin, or a pin mismatch) and
// networkConnectionLost (the connection broke while sending or receiving).
class DirectLanPinnedTLSConnection final : public DirectLanKeepAliveConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `host` decoded (an IPv6 address without brackets); `port` in decimal.
  static std::unique_ptr<DirectLanPinnedTLSConnection> open(const std::string& host, const std::string& port,
                                                            const DirectLanServerTrustPolicy& serverTrustPolicy,
                                                            Deadline deadline, std::stop_token stop = {});
  ~DirectLanPinnedTLSConnection() override;
  DirectLanPinnedTLSConnection(const DirectLanPinnedTLSConnection&) = delete;
  DirectLanPinnedTLSConnection& operator=(const DirectLanPinnedTLSConnection&) = delete;

  void sendAll(ByteView bytes, Deadline deadline, std::stop_token stop = {});

  // Reads what arrives next, at most `maximumLength` bytes, into `buffer`; 0 at the end of the
  // stream (close_notify, or a peer that closed without it).
  std::size_t receiveSome(std::uint8_t* buffer, std::size_t maximumLength, Deadline deadline, std::stop_token stop = {});

  // Fit to carry another request: the stream has not ended, nothing buffered or readable (an idle connection that polls
  // readable has been closed by the peer or holds stray bytes) and no error on the socket.
  bool isViable() override;
  // Shuts the socket down both ways; the connection fails every later call.
  void cancel() override;

 private:
  DirectLanPinnedTLSConnection(int fd, const std::string& host, Deadline deadline, const std::stop_token& stop);
  std::vector<Bytes> peerChainDER() const;
  void waitOrFail(int result, const char* what, Deadline deadline, const std::stop_token& stop);

  int fd_;
  // The peer ended its side (close_notify can come well before the TCP close that poll would see).
  bool ended_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace kestrova
