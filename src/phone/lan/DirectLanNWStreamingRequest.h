#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanKeepAlivePool.h"
#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "phone/lan/DirectLanStreamingResponseHandler.h"

namespace kestrova {

class DirectLanPinnedTLSConnection;
class DirectLanStreamedResponseReader;

// One HTTP/1.1 exchange with a Mac over a pinned TLS connection, streamed into a handler: the head
// once, then the body in chunks of at most 262 144 bytes as they arrive. run() blocks on the
// caller's thread and returns the head once the body is complete (Content-Length reached, or the
// peer's close when there is none). Every status is an answer, never an error.
//
// Keep-alive: a request carrying DirectLanKeepAlive::requestHeader = "1" first takes an idle
// connection of its Mac from the pool (key: host ":" port ":" pin as configured) and, after an
// exchange that the answer's "Connection: keep-alive" and an exactly filled Content-Length allow,
// hands it back. A reused connection that fails before one byte of the answer came (the Mac closed
// it while idle) is replaced by one new connection and the request sent again; a stop is never
// resent.
//
// Pipelining: send() and receive() split run() in two, so that a second request can go with
// sendBehind() on the same connection before the first answer is read. The first request's
// receive() then hands its connection on to the second (with any bytes of the second answer that
// arrived with its own) instead of to the pool. When it cannot (the answer asked to close, or the
// first request was dropped unanswered), or when the connection fails before one byte of the
// second answer came, the second request is sent again on a new connection, as a reused one is.
// Answers are read in the order the requests were sent, on one thread.
//
// The idle limit (the request's timeoutInterval, 60 s when not above 0) bounds the connect, the
// handshake, the send and every wait for bytes, re-armed on each receive: it is not a deadline for
// the whole exchange. Throws URLError (connection, pin, timedOut, networkConnectionLost for an
// answer cut short, cancelled for a stop), DirectLanSnapshotDownloaderError(invalidResponse) for a
// URL without host or port or a malformed head, and whatever the handler throws.
class DirectLanNWStreamingRequest {
 public:
  static constexpr std::size_t kMaximumReceiveBytes = 262144;
  // Bodies up to this size are sent in one write with the head.
  static constexpr std::size_t kBodyJoinedToHeadBytes = 16384;

  // The handler (and the pool) must outlive the request. One request, one run().
  DirectLanNWStreamingRequest(DirectLanURLRequest request, std::optional<Bytes> body,
                              DirectLanServerTrustPolicy serverTrustPolicy, DirectLanStreamingResponseHandler& handler,
                              DirectLanKeepAlivePool& pool = DirectLanKeepAlivePool::shared());
  // The same with a body held by the caller, which must outlive run(): a large body is sent from
  // where it lies, never copied.
  DirectLanNWStreamingRequest(DirectLanURLRequest request, ByteView body, DirectLanServerTrustPolicy serverTrustPolicy,
                              DirectLanStreamingResponseHandler& handler,
                              DirectLanKeepAlivePool& pool = DirectLanKeepAlivePool::shared());

  // Unlinks a request sent behind this one, which will then go again on a new connection, or
  // from the request it was sent behind, whose connection is then never kept.
  ~DirectLanNWStreamingRequest();
  DirectLanNWStreamingRequest(const DirectLanNWStreamingRequest&) = delete;
  DirectLanNWStreamingRequest& operator=(const DirectLanNWStreamingRequest&) = delete;

  // send() then receive().
  DirectLanHTTPResponse run(std::stop_token stop = {});
  // Connects (or takes the pool's connection) and sends the request.
  void send(std::stop_token stop = {});
  // Sends this request right behind `earlier` on its connection: `earlier` has been sent, its
  // answer not yet read, and nothing else rides behind it. Without keep-alive on both, or when
  // `earlier` holds no connection, this is send().
  void sendBehind(DirectLanNWStreamingRequest& earlier, std::stop_token stop = {});
  // Reads the answer of the request sent; returns its head once the body is complete.
  DirectLanHTTPResponse receive(std::stop_token stop = {});

  // After run() returned: the answer came over a connection taken from the pool.
  bool servedOnReused() const { return servedOnReused_.load(); }

  bool wantsKeepAlive() const;
  // Valid once run() has read the URL.
  std::string poolKey() const;

 private:
  // Parses the URL and writes the head (with a small body) once.
  void prepareHead();
  // Sends the head and body on connection_, opening one when there is none.
  void transmit(std::stop_token stop);
  // After the answer: the connection to the request behind, to the pool, or closed.
  void handOn(const DirectLanStreamedResponseReader& reader, ByteView surplus);

  const DirectLanURLRequest request_;
  const std::optional<Bytes> ownedBody_;
  std::optional<ByteView> body_;  // ownedBody_ or the caller's
  const DirectLanServerTrustPolicy serverTrustPolicy_;
  DirectLanStreamingResponseHandler& handler_;
  DirectLanKeepAlivePool& pool_;
  std::string endpointHost_;
  std::string hostForHeader_;
  std::uint16_t endpointPort_ = 443;
  std::atomic<bool> servedOnReused_ = false;

  std::string head_;  // with the body when it is small
  bool bodyApart_ = false;
  bool prepared_ = false;
  std::unique_ptr<DirectLanPinnedTLSConnection> connection_;
  bool reused_ = false;  // connection_ served another request before this one
  DirectLanNWStreamingRequest* behind_ = nullptr;  // sent behind this one, answer not read
  DirectLanNWStreamingRequest* ahead_ = nullptr;   // this was sent behind it; not yet handed on
  bool behindDropped_ = false;  // a request sent behind this one was dropped unanswered
  Bytes carried_;              // bytes of this answer that came with the one ahead
};

}  // namespace kestrova
