#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

class HTTPBodyReader;

// One parsed request. Methods, paths and header values are kept exactly as sent; header names are
// lower-cased so that lookups ignore their case.
struct HTTPRequest {
  // The bytes that end a head, and the most a head may take up to them: a longer one is refused.
  static constexpr std::string_view headTerminator = "\r\n\r\n";
  static constexpr std::size_t headSizeCap = 65536;

  std::string method;   // first word of the request line, not case-folded
  std::string rawPath;  // second word, query included
  std::string path;     // rawPath up to the first "?", not percent-decoded
  std::map<std::string, std::string> queryParameters;
  std::map<std::string, std::string> headers;  // lower-case name -> value; a later line replaces an earlier one
  Bytes body;                                  // empty when the body is streamed
  std::shared_ptr<HTTPBodyReader> bodyReader;  // only for a streamed body
  // Set by parse() when two Content-Length lines disagree: `headers` keeps only the last, and a
  // body whose length is in doubt must not be framed by either.
  bool contentLengthsDiffer = false;
  // Set by parse() when the head breaks the HTTP/1.1 grammar where a lenient reading could differ
  // from another server's on the same bytes: a request line that is not exactly
  // method SP target SP "HTTP/1." digit, a header line without a colon, or a header name that is not
  // a token (whitespace before the colon, an empty name, a folded line), or a header line holding a
  // CR, LF or NUL of its own. Such a request is refused.
  bool malformed = false;

  // Where the request came from, noted by the server from the connection before the pre-body gate
  // runs, so that authorization can tell a LAN peer on plain HTTP from one on TLS or from this machine.
  bool arrivedOverTLS = false;               // accepted by the HTTPS listener
  bool peerIsLoopback = false;               // 127.0.0.0/8, ::1 or the IPv4-mapped 127.x.x.x
  std::optional<std::string> remoteAddress;  // as the request log writes it; none when unknown

  // Parses a head without its terminating CR LF CR LF. Never fails: a request line of fewer than two
  // words leaves method, paths and query empty; header lines without ":" are skipped. Whatever it
  // had to read leniently sets `malformed`.
  static HTTPRequest parse(std::string_view head);

  // "a=1&b&c=%41+x" -> {a: 1, b: "", c: "A x"}. Pieces with an empty key are dropped; "+" is a space;
  // a key or value whose percent-decoding fails (bad escape, or bytes that are not UTF-8) stays exactly
  // as sent, "+" included. A later key replaces an earlier one.
  static std::map<std::string, std::string> parseQueryParameters(std::string_view query);

  // The declared body length: 0 without a "content-length" header, nothing when the framing cannot
  // be trusted: a value that is not digits only ("+5", "-1", "5, 5" and "" included), one past the
  // signed 64-bit range, or two lines that differ.
  std::optional<std::int64_t> declaredContentLength() const;
  // declaredContentLength(), with -1 for a length that cannot be trusted. Callers refuse negative values.
  std::int64_t contentLength() const;

  // Whether the head names a transfer coding ("Transfer-Encoding"), which this server does not
  // decode: such a request is refused, as reading it by Content-Length would take its body for the
  // next request.
  bool hasTransferCoding() const;

  // The value of a header by its lower-case name, or nullptr.
  const std::string* header(std::string_view lowerCaseName) const;

  // Whether the head asks for the interim "100 Continue" before its body is sent.
  bool expectsContinue() const;

  // The SHA-256 of `body` in lower-case hex. Taken on the first call and kept, since the signature
  // check and the signed answer's request binding both need it; a body replaced since is hashed anew.
  const std::string& bodySHA256Hex() const;

  // The kept hash of bodySHA256Hex() and the body it was taken of. Not part of the request. A hash
  // still being taken beside the caller comes through `pending`, waited for on first use.
  struct BodyDigestMemo {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::string lowerHex;
    std::function<std::string()> pending;
  };
  mutable std::optional<BodyDigestMemo> bodyDigestMemo;

  // A paired-request signature found valid on the head alone, over the body hash the head declares
  // (the check before the body is read), kept so that the check once the body is in, meeting the
  // same hash, device and key, need not verify it once more. Not part of the request.
  struct HeadSignatureMemo {
    std::string bodySHA256Hex;
    std::string deviceID;
    Bytes publicKey;
    std::string canonical;
    std::int64_t timestampSeconds = 0;
    std::uint64_t sequenceNumber = 0;
    // The nonce the head's check claimed, so that a copy of the head arriving while this request
    // is still in flight is refused at once. Kept by the first check once the body is in (a second
    // check of the same request finds the nonce taken); given back when the request ends without
    // that check, having run nothing, so that the sender may send it again. Shared by copies of the
    // request, given back when the last goes.
    std::shared_ptr<DirectPairedRequestReplayGuard::Claim> nonceClaim;
  };
  mutable std::optional<HeadSignatureMemo> headSignatureMemo;
  // Set by the check on the head when it refused the request as a replay: the refusal then says so,
  // as the full decision's does.
  mutable bool headReplayed = false;

  // The sealed body opened beside the connection's thread while the request before was answered,
  // from this request's own head and body bytes: waits for it and gives the plaintext, nothing
  // when it was not opened there, or throws what opening threw. Called once at most; what it gives
  // counts only once the request's signature holds. Not part of the request.
  std::function<std::optional<Bytes>()> bodyOpenedAhead;
};

}  // namespace kestrova
