#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "phone/lan/DirectLanChangesDownloadResult.h"
#include "phone/lan/DirectLanContentProgress.h"
#include "phone/lan/DirectLanEndpointConfig.h"
#include "phone/lan/DirectLanHTTPExchange.h"
#include "phone/lan/DirectLanPartialDownloadState.h"
#include "phone/lan/DirectLanSnapshotDownloadResult.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/lan/DirectLanStreamingDataLoader.h"
#include "core/pairing/DirectEndpointList.h"
#include "core/relay/DirectRelayCredentials.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "platform/json/Json.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// How often a failed GET is repeated and how long to wait first: before repetition c (0 for the
// first) the entry min(c, last) of the list; an empty list or an entry of 0 means no wait.
struct DirectLanRetryPolicy {
  int maximumRetryCount = 0;  // 0: one attempt only; a negative count allows no repetition either
  std::vector<std::uint64_t> backoffNanoseconds;

  DirectLanRetryPolicy() = default;
  // A negative count is stored as 0.
  DirectLanRetryPolicy(int retryCount, std::vector<std::uint64_t> backoff)
      : maximumRetryCount(retryCount < 0 ? 0 : retryCount), backoffNanoseconds(std::move(backoff)) {}

  friend bool operator==(const DirectLanRetryPolicy&, const DirectLanRetryPolicy&) = default;

  std::chrono::nanoseconds backoff(int attempt) const;
};

// {"maximumRetryCount": n, "backoffNanoseconds": [...]}, both required; read as written, a negative
// count included.
JsonValue encodeJson(const DirectLanRetryPolicy& policy, const JsonFormat& format);
DirectLanRetryPolicy decodeJson(const JsonReader& reader, JsonTag<DirectLanRetryPolicy>);

// The wait between attempts; tests replace it to record the waits instead of sleeping. A stop
// request of the downloader still ends the load once the sleeper returns.
using DirectLanSleeper = std::function<void(std::chrono::nanoseconds)>;

// Moves one content's bytes into the partial file of `state` (sealed windows or one plain stream),
// asking from state.resumeOffset; returns once the partial holds the whole content. Throws
// DirectLanContentDownloadRestart when the Mac's content no longer matches the partial, and the
// request's own errors otherwise.
using DirectLanContentTransfer =
    std::function<void(const std::string& path, DirectLanPartialDownloadState& state, std::uint64_t sequenceNumber,
                       bool validateTotalSize, const DirectLanContentProgress& progress)>;

// The phone's GETs to a paired Mac, repeated by the retry policy, and the local snapshot folder
// they keep in step with it: provider-snapshot.json, "contents/<item ID>.bin" files, the change
// anchor, the provider change log and the downloaded-content journal. Every write to the folder's
// documents runs under its ProviderSnapshotWriteLock (snapshotLockTimeout); content transfers do not.
class DirectLanSnapshotDownloader {
 public:
  static constexpr double requestTimeout = 15;  // seconds
  static constexpr double snapshotLockTimeout = 20;  // seconds
  static constexpr int defaultContentMetadataBatchSize = 64;
  // Plaintext bytes asked for per sealed window of a content download.
  static constexpr std::int64_t encryptedDownloadWindowBytes = 1048576;

  // `dataLoader` sends every request; `sequenceStore` numbers them when the configuration has an
  // encrypted transport (required then). `now` stamps the request signatures. Without a sleeper
  // the waits sleep the calling thread, waking early when the stop token is asked to stop.
  DirectLanSnapshotDownloader(DirectLanEndpointConfig config, DirectLanDataLoader dataLoader,
                              std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                              std::function<Date()> now, DirectLanRetryPolicy retryPolicy = {},
                              DirectLanSleeper sleeper = {});

  // A request of the downloader. `originPath` is the path with its query as the Mac reads it,
  // unencoded: what the signature, the relay's origin header and the sealed answer refer to.
  struct DirectLanRequest {
    DirectLanURLRequest urlRequest;
    std::string originPath;
    std::uint64_t sequenceNumber = 0;  // the one in the headers, or the caller's without a sealed transport
  };

  // One attempt's request, built anew for every attempt so that each carries its own sequence
  // number and signature.
  struct PreparedHTTPGet {
    DirectLanURLRequest request;
    std::string originPath;
    std::uint64_t sequenceNumber = 0;
  };

  struct LoadedHTTPGet {
    DirectLanLoadedResponse loaded;
    PreparedHTTPGet prepared;
  };

  // A judged 2xx answer: its body opened when sealed; receivedBytes is the size as it arrived.
  struct DirectLanResponse {
    Bytes data;
    DirectLanHTTPResponse response;
    DirectLanURLRequest request;
    std::int64_t receivedBytes = 0;
  };

  // Whether a GET may be repeated after `error`: a broken connection (DirectLanTransientConnectionError)
  // or a URLError timedOut, cannotFindHost, cannotConnectToHost, networkConnectionLost,
  // notConnectedToInternet or secureConnectionFailed. Never a cancellation or an HTTP-level error.
  static bool isRetryable(const std::exception& error);
  // For content transfers: invalidHTTPStatus 408, 425 and 5xx; through the relay also a URLError
  // cannotParseResponse (a relay cut short mid-answer); otherwise isRetryable.
  bool isRetryableTransfer(const std::exception& error) const;

  // The same downloader whose loads and back-off waits end with URLError(cancelled) once `stop` is
  // asked to stop; the token travels on every request to the loader.
  DirectLanSnapshotDownloader withStopToken(std::stop_token stop) const;

  // The same downloader moving content through `loader` (see streamingLoader()).
  DirectLanSnapshotDownloader withStreamingLoader(DirectLanStreamingLoader loader) const;
  // What content transfers stream through: the loader given to withStreamingLoader; otherwise, for
  // no data loader or one made by standardDataLoader, standardStreamingLoader (with the trust policy
  // that loader was made for); any other data loader adapted (whole windows in memory).
  DirectLanStreamingLoader streamingLoader() const;
  // DirectLanStreamingDataLoader::make with the configuration's connection trust policy: the
  // streaming client over pinned keep-alive connections on the direct route, a URL session otherwise.
  static DirectLanStreamingLoader standardStreamingLoader(const DirectLanEndpointConfig& config);

  // Moves the rest of a file into `state`'s partial file in sealed windows of at most
  // encryptedDownloadWindowBytes of content, one request each ("Range" while the size is known,
  // "If-Range" with the validator from the second byte on, keep-alive on the direct route, binary
  // envelopes asked for with an encrypted transport). Each window is buffered whole, opened and
  // checked, then written in order: the resume offset always sits on a window boundary and equals
  // the bytes written on return. Once an answer names the file's length, the windows after it are
  // asked for while it is written, one at a time per loader of windowLoaders() (at most three
  // sealed windows held). A 206 must carry a Content-Range that starts at the window, is as long as its
  // content and, with validateTotalSize and a known size, names the item's size
  // (invalidContentRange otherwise); any other 2xx is the whole content, written from 0. Throws the
  // status errors of DirectLanContentAnswerChecks, DirectLanContentDownloadRestart for a 200 to a
  // window after byte 0, and every loader, envelope and file error unchanged.
  void downloadEncryptedWindows(std::string_view path, DirectLanPartialDownloadState& state, std::uint64_t sequenceNumber,
                                bool validateTotalSize, const DirectLanContentProgress& progress = {}) const;

  // Moves the rest of a file into `state`'s partial file as one plain stream ("Range: bytes=N-" and
  // "If-Range" when resuming at N), written as it arrives through a DirectLanContentFileSink. `state`
  // follows the bytes on disk also when the transfer fails, so a retry resumes where it broke off.
  // Throws the loader's and the sink's errors, then the status errors of DirectLanContentAnswerChecks.
  void downloadPlainStream(std::string_view path, DirectLanPartialDownloadState& state, std::uint64_t sequenceNumber,
                           const DirectLanContentProgress& progress = {}) const;

  // The request for `path` ("snapshot", "changes?since=5": leading and trailing "/" ignored, the
  // text after the first "?" the already encoded query) on API `apiVersion`. Origin path: "/" and the
  // non-empty ones of the base URL's decoded path, "kestrova/<apiVersion>" and the path, joined by
  // "/", then "?" and the query when there is one (an empty one too). Direct route: that origin at
  // the base URL, "Authorization" with a non-empty bearer token. Relay route: the protocol 2 URL
  // (protocol 1 below version 2), the relay headers and token, never "Authorization". With an
  // encrypted transport: the next sequence number of the store, the transport headers, "X-Kestrova-
  // Envelope: 2" when the pairing pinned the Mac identity key, and the paired-request signature over
  // the origin path. Throws invalidBaseURL (unusable base or relay URL) and
  // DirectPairedRequestAuthError(invalidPrivateKey); a failure after the store was asked has used
  // its number. GET, time-out requestTimeout, the configuration's network-access flags.
  DirectLanRequest makeRequest(std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber) const;

  // The body as the Mac meant it: unchanged without an encrypted transport; otherwise the sealed
  // answer checked and opened against the request as sent. Throws missingEncryptedTransportEnvelope
  // (with the request URL's path) for an answer whose Content-Type names no envelope, or the binary
  // form when the request did not ask for it with "X-Kestrova-Envelope-Encoding: binary";
  // invalidEncryptedTransportPrivateKey for a phone key that is no P-256 key; sealing and answer
  // signature errors unchanged.
  Bytes decryptIfNeeded(const Bytes& data, const DirectLanHTTPResponse& response, const DirectLanURLRequest& request,
                        std::string_view expectedContentType, std::uint64_t sequenceNumber,
                        const std::string& originPath) const;
  // decryptIfNeeded() into `plaintext`, taking `data` over: the buffers are reused from one window to
  // the next (data comes back empty with its buffer; plaintext is written over, not cleared first).
  void decryptInto(Bytes& data, const DirectLanHTTPResponse& response, const DirectLanURLRequest& request,
                   std::string_view expectedContentType, std::uint64_t sequenceNumber, const std::string& originPath,
                   Bytes& plaintext) const;
  // decryptInto() for one content window, opening a binary envelope where it lies in `data`: the
  // result is then a view into `data` (valid while it is not changed), else `plaintext`.
  ByteView openWindow(Bytes& data, const DirectLanHTTPResponse& response, const DirectLanURLRequest& request,
                      std::string_view expectedContentType, std::uint64_t sequenceNumber, const std::string& originPath,
                      Bytes& plaintext) const;

  // Calls `prepare` and the loader until an answer stands: a retryable loader error, a 408, 425 or
  // 5xx status, or a 2xx body shorter than its Content-Length is repeated while the policy allows.
  // Then the loader's error passes unchanged, a short body throws truncatedResponse, and any other
  // status is returned for the caller to judge. An error of `prepare` is never repeated.
  LoadedHTTPGet loadWithRetry(const std::function<PreparedHTTPGet()>& prepare) const;

  // The GET of makeRequest (with "Range" when rangeStart is given) through loadWithRetry, judged:
  // a status outside 2xx throws invalidHTTPStatus with the status and the request URL's path (a 429
  // through the relay relayQuotaExceeded with that path and the relay's counts); a 2xx answer is
  // opened by decryptIfNeeded, and without an encrypted transport must be of the expected type
  // (invalidResponse otherwise).
  DirectLanResponse getResponse(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                                std::uint64_t sequenceNumber, std::optional<std::int64_t> rangeStart = std::nullopt,
                                std::optional<std::int64_t> rangeEnd = std::nullopt) const;

  // The standard loader for a configuration: DirectLanURLSessionDataLoader with the configuration's
  // connection trust policy (the Mac's pin on the direct route; through the relay the relay's own
  // certificate is judged by the system's trust store). A downloader given it streams contents
  // through the standard streaming loader rather than buffering whole answers.
  static DirectLanDataLoader standardDataLoader(const DirectLanEndpointConfig& config);

  const DirectLanEndpointConfig& config() const { return config_; }

  // The opened body of getResponse.
  Bytes getJSONData(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                    std::uint64_t sequenceNumber) const;

  // getResponse decoded as T with ISO-8601 dates. A body that is not JSON (data corrupted) is
  // fetched again while the policy allows; then, or for any other decoding failure, throws
  // responseDecodeFailed with the answer's diagnostics.
  template <class T>
  T getDecodedJSON(std::string_view path, std::string_view apiVersion, std::string_view expectedContentType,
                   std::uint64_t sequenceNumber) const {
    for (int attempt = 0;; ++attempt) {
      const auto response = getResponse(path, apiVersion, expectedContentType, sequenceNumber);
      try {
        return Json::decode<T>(textOf(response.data), JsonFormat{});
      } catch (const JsonError& error) {
        if (error.kind() != JsonError::Kind::dataCorrupted || attempt >= retryPolicy_.maximumRetryCount) {
          throw DirectLanSnapshotDownloaderError::responseDecodeFailed(decodeDiagnostics(response, error));
        }
      }
      sleep(retryPolicy_.backoff(attempt));
      throwIfStopped();
    }
  }

  // ---- The local snapshot folder ----

  // The same downloader moving content bytes through `transfer`. The default is
  // downloadEncryptedWindows with an encrypted transport and downloadPlainStream otherwise.
  DirectLanSnapshotDownloader withContentTransfer(DirectLanContentTransfer transfer) const;
  // The same downloader recording downloaded contents `size` at a time (below 1: 1).
  DirectLanSnapshotDownloader withContentMetadataBatchSize(int size) const;

  // Fetches the content of a live file item into its place in `folder`, "contents/<id>.bin", then
  // records that path and the state materialized in provider-snapshot.json (when the file and the
  // item are there). With `allowResume` a complete file of the item's size is kept without a
  // request, a partial of an earlier call is continued, and a final size other than a known item
  // size is refused. Returns the content file's path. Throws missingCachedContentPath for a folder,
  // package or tombstone; ProviderSnapshotExportError::invalidCachedContentPath for an ID that may
  // not be a file name; and the errors of streamContent and the snapshot update.
  std::filesystem::path downloadContent(const ProviderItemSnapshot& item, const std::filesystem::path& folder,
                                        std::uint64_t sequenceNumber, bool allowResume,
                                        const DirectLanContentProgress& progress = {}) const;

  // The transfer of one content into `destination` through "<destination>.part" and its ".meta"
  // file: repeated after a retryable failure (isRetryableTransfer) with the policy's back-off,
  // continuing from the bytes already written; started again from byte 0 once when the Mac's
  // content changed (a second change throws invalidResponse); then moved into place.
  void streamContent(const std::string& path, const ProviderItemSnapshot& item, const std::filesystem::path& destination,
                     std::uint64_t sequenceNumber, bool allowResume, const DirectLanContentProgress& progress = {}) const;

  // Fetches the first `byteCount` bytes of the item's content into its partial file (no metadata),
  // so that a later downloadContent with allowResume continues from there. byteCount must be at
  // least 1 and below a known item size (invalidResponse otherwise); the answer must be a 206 of
  // exactly those bytes (invalidResponse, invalidContentRange). Returns the partial file's path.
  std::filesystem::path preparePartialContentForResume(const ProviderItemSnapshot& item,
                                                       const std::filesystem::path& folder, std::int64_t byteCount,
                                                       std::uint64_t sequenceNumber) const;

  // A full download into `folder`: the Mac's snapshot without unsafe items, the "contents" folder
  // emptied (whether or not contents are asked for), with `downloadContents` every live file's
  // content fetched one after another, then provider-snapshot.json written and the change log
  // appended. Paths the Mac's snapshot names for cached contents are not kept. Throws the first
  // error; contents fetched before it stay, provider-snapshot.json is written only at the end.
  DirectLanSnapshotDownloadResult download(const std::filesystem::path& folder, bool downloadContents) const;

  DirectEndpointList fetchEndpointList() const;
  DirectRelayCredentials fetchRelayCredentials() const;

  // One change pull into `folder`, asking from the stored anchor (its anchor text, else its
  // sequence; "0" without an anchor file): the feed applied (DirectLanChangesApplier), with
  // `downloadContents` the changed files fetched through a DirectLanDownloadedContentBatch, then the
  // new anchor stored and the change log appended. A 400 to an anchor-form since value is answered
  // by one request from "0" (sequence number 2). Throws the first error; the anchor moves only when
  // everything before it succeeded.
  DirectLanChangesDownloadResult downloadChanges(const std::filesystem::path& folder, bool downloadContents) const;
  DirectLanChangesDownloadResult downloadChanges(std::int64_t since, const std::filesystem::path& folder,
                                                 bool downloadContents) const;
  DirectLanChangesDownloadResult downloadChangesSinceAnchor(const std::string& anchor,
                                                            const std::filesystem::path& folder,
                                                            bool downloadContents) const;

 private:
  // What standardDataLoader returns: a type of its own, so that streamingLoader() can tell it from
  // a loader a caller made, and the trust policy it was made with.
  struct StandardDataLoader {
    DirectLanServerTrustPolicy trustPolicy;
    DirectLanDataLoader load;
    DirectLanLoadedResponse operator()(const DirectLanURLRequest& request) const { return load(request); }
  };

  DirectLanChangesDownloadResult downloadChangesSinceQueryValue(const std::string& since,
                                                                const std::filesystem::path& folder,
                                                                bool downloadContents) const;
  // The envelope form of a sealed answer, checked against the request and the stored key (see
  // decryptIfNeeded for the errors). Precondition: an encrypted transport.
  DirectTransportEnvelopeEncoding checkedEnvelopeEncoding(const DirectLanHTTPResponse& response,
                                                          const DirectLanURLRequest& request) const;
  // What a sealed answer to `request` must say it answers.
  static DirectTransportMessageContext messageContext(const DirectLanURLRequest& request, const std::string& originPath,
                                                      std::string_view expectedContentType, std::uint64_t sequenceNumber);
  void transferContent(const std::string& path, DirectLanPartialDownloadState& state, std::uint64_t sequenceNumber,
                       bool validateTotalSize, const DirectLanContentProgress& progress) const;
  // The loaders that sealed windows are fetched ahead through, one thread each: the transfer's own
  // loader; with the standard loader on the direct route also a second one over a connection of
  // the transfer's own (the shared pool keeps one idle connection per Mac), so that the Mac seals
  // two windows at once. A caller's loader is used alone, so its requests stay in order.
  std::vector<DirectLanStreamingLoader> windowLoaders() const;
  // "contents/<id>.bin" resolved in `folder`, its parent folder created.
  std::filesystem::path contentDestination(const ProviderItemSnapshot& item, const std::filesystem::path& folder) const;

  PreparedHTTPGet prepareGet(std::string_view path, std::string_view apiVersion, std::uint64_t sequenceNumber,
                             std::optional<std::int64_t> rangeStart, std::optional<std::int64_t> rangeEnd) const;
  static DirectLanResponseDiagnostics decodeDiagnostics(const DirectLanResponse& response, const std::exception& error);
  void sleep(std::chrono::nanoseconds wait) const;
  void throwIfStopped() const;

  DirectLanEndpointConfig config_;
  DirectLanDataLoader dataLoader_;
  DirectLanStreamingLoader streamingLoader_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  std::function<Date()> now_;
  DirectLanRetryPolicy retryPolicy_;
  DirectLanSleeper sleeper_;
  std::stop_token stopToken_;
  DirectLanContentTransfer contentTransfer_;
  int contentMetadataBatchSize_ = defaultContentMetadataBatchSize;
};

}  // namespace kestrova
