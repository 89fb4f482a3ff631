#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/files/DirectLanCreatedItemResult.h"
#include "core/files/DirectLanDeletedItemResult.h"
#include "phone/lan/DirectLanEndpointConfig.h"
#include "core/files/DirectLanFileMutationResult.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanUploadLoader.h"
#include "core/records/Identifier.h"
#include "core/transport/DirectPairedRequestSequencing.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "platform/json/Json.h"
#include "platform/time/Date.h"

namespace kestrova {

// The phone's writer to one paired Mac's file routes, straight or through the relay, signed and
// sealed when the pairing has the encrypted transport. Every call sends its requests one at a time
// through the upload loader and never retries or changes route: resuming an upload is the next
// call's work, choosing another route the caller's. Immutable after construction; one client may
// serve calls from several threads at once (the only shared state is the sequence store).
//
// Routes, below "<base path>/kestrova/v1/" (each identifier and name one encoded path segment):
//   PUT    files/<item>/content                     replace contents
//   POST   items/<parent>/children/<name>/content   create a file
//   POST   items/<parent>/children/<name>/folder    create a folder
//   DELETE items/<item>                             delete (to the Trash)
//   PATCH  items/<item>  {"parentID","name"}        move or rename
//   GET    <target>/uploads/<id>                    staged byte count of a resumable upload
//   PUT    <target>/uploads/<id>/chunks             one chunk at an explicit offset
//   POST   <target>/uploads/<id>/commit             apply the staged bytes
//
// Failures: DirectLanMutationClientError for everything the Mac answers (409 conflict, relay 429
// relayQuotaExceeded, any other status outside 2xx invalidHTTPStatus, unreadable answers
// invalidResponse); URLError from the loader; DirectPairedRequestAuthError, DirectTransportCryptoError
// from signing, sealing and opening; std::system_error for local files.
class DirectLanMutationClient {
 public:
  static constexpr std::string_view baseContentHashHeader = "X-Kestrova-Base-Content-Hash";
  static constexpr std::string_view uploadOffsetHeader = "X-Kestrova-Upload-Offset";
  static constexpr std::string_view uploadTotalBytesHeader = "X-Kestrova-Upload-Total-Bytes";
  static constexpr std::string_view uploadContentHashHeader = "X-Kestrova-Upload-Content-Hash";
  static constexpr std::int64_t defaultUploadChunkSize = 4 * 1024 * 1024;
  static constexpr double requestTimeout = 15;  // seconds, per request
  // Session files nobody wrote for longer than this are purged before a chunked upload.
  static constexpr double staleUploadSessionAge = 86'400;

  // (bytes done, total bytes), called on the uploading thread between requests.
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  // Without a loader: DirectLanUploadLoaders::defaultUploadLoader with the endpoint's pin on the
  // direct route and no pin through the relay. `sequenceStore` numbers requests on an encrypted
  // endpoint (the process-wide DirectPairedRequestSequenceStore when empty). `now` stamps
  // signatures and session records (the system clock when empty). Without `uploadStateDirectory`
  // no resume state is written.
  DirectLanMutationClient(DirectLanEndpointConfig config, std::optional<std::filesystem::path> uploadStateDirectory,
                          std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                          DirectLanUploadLoader uploadLoader = {}, std::function<Date()> now = {});

  // One request each; bytes are sent whole, names and identifiers as given (the Mac judges them).
  // An absent or empty base hash sends no base-hash header.
  DirectLanFileMutationResult replaceFileContent(const ItemID& itemID, const Bytes& contents,
                                                 const std::optional<std::string>& baseContentHash) const;
  DirectLanCreatedItemResult createFileContent(const ItemID& parentID, const std::string& name,
                                               const Bytes& contents) const;
  DirectLanCreatedItemResult createFolder(const ItemID& parentID, const std::string& name) const;
  DirectLanDeletedItemResult deleteItem(const ItemID& itemID) const;
  DirectLanMovedItemResult moveItem(const ItemID& itemID, const ItemID& parentID, const std::string& name) const;

  // From a local file: a file of at most `chunkSize` bytes in one request to the route above (the
  // replace reports (0, size) before and (size, size) after; the create reports nothing); a larger
  // one as a resumable upload in chunks of `chunkSize`, then a commit that the Mac checks against
  // size and content hash. `uploadID` defaults to DirectLanContentHash::resumableUploadID of the
  // target, size and hash. With an upload state folder, a later call for the same identifier,
  // target, size and hash asks the Mac how much it holds and sends only the rest. A refused chunk
  // offset (409) is recovered from at most twice by asking the Mac. A commit answered 422 (the
  // staged bytes did not match) forgets the session. `stop` is looked at before each chunk and
  // before the commit (URLError cancelled). The next chunk is read (on an encrypted endpoint also
  // sealed and signed) on a parked thread while one is in flight (at most two ready, sent in offset
  // order); one the Mac does not take next is dropped (its sequence number unused). A sealed chunk
  // is read into the buffer its envelope is then written over, so a transfer holds two chunks'
  // (or two envelopes') worth of memory, whatever the file's size.
  // Refused before any request with invalidUploadRequest: a chunk size below 1 on the chunked path,
  // a given upload identifier that is not one safe file name (empty, ".", "..", "/" or NUL in it).
  DirectLanFileMutationResult replaceFileContent(const ItemID& itemID, const std::filesystem::path& contentsOf,
                                                 const std::optional<std::string>& baseContentHash,
                                                 std::int64_t chunkSize = defaultUploadChunkSize,
                                                 const std::optional<std::string>& uploadID = std::nullopt,
                                                 const Progress& progress = {}, std::stop_token stop = {}) const;
  DirectLanCreatedItemResult createFileContent(const ItemID& parentID, const std::string& name,
                                               const std::filesystem::path& contentsOf,
                                               std::int64_t chunkSize = defaultUploadChunkSize,
                                               const std::optional<std::string>& uploadID = std::nullopt,
                                               const Progress& progress = {}, std::stop_token stop = {}) const;

  // One path segment: the UTF-8 bytes outside ASCII letters, digits and "-._~:" as %XX (upper-case
  // hex), so a "/" inside a name never splits the path.
  static std::string encodedPathSegment(std::string_view text);

  const DirectLanEndpointConfig& config() const { return config_; }
  const std::optional<std::filesystem::path>& uploadStateDirectory() const { return uploadStateDirectory_; }

 private:
  struct PreparedRequest {
    DirectLanURLRequest urlRequest;
    std::string originPath;  // "/<base path>/kestrova/v1/<route>", encoded: the signed target
  };

  // A request ready to go: numbered, its body sealed when the pairing seals, signed. Sending it
  // needs nothing else, so the next chunk can be readied while one is in flight.
  struct ReadyMutation {
    PreparedRequest prepared;
    DirectTransportOutgoingRequest outgoing;  // what the signature covers (sealed requests)
    std::uint64_t sequence = 0;
    std::string upperMethod;
    std::optional<std::string> baseContentHash;
    const Bytes* sentBody = nullptr;  // the caller's body or buffer; else sealedBody
    Bytes sealedBody;
    const Bytes& bodyAsSent() const { return sentBody != nullptr ? *sentBody : sealedBody; }
  };

  // Where a body waits inside the sealed-body buffer: sealed where it lies, then written over by
  // its own envelope (DirectTransportJsonEnvelopeWriter::writeOverCiphertext).
  struct BodyInBuffer {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  // A chunk readied to go: its request, its length and the sealed-body buffer it was sealed into.
  struct ReadyChunk {
    ReadyMutation mutation;
    std::int64_t length = 0;
    std::size_t slot = 0;
  };

  // The request without its transport headers, which readyMutation sets with the sequence number.
  PreparedRequest makeRequest(std::string_view path, std::string_view method,
                              const std::optional<std::string>& baseContentHash) const;
  // Readies one request signed at `signedAt` (a sealed body is written into `sealedBodyBuffer`
  // when given: a transfer's chunks reuse their buffers). Draws the sequence number first. Safe
  // from another thread than the one sending (it reads no clock of the caller's). With
  // `bodyInBuffer` (sealed requests with a sealed-body buffer only) the body is not `body` but those
  // bytes of the buffer, which ends up holding the envelope alone.
  ReadyMutation readyMutation(std::string_view path, std::string_view method, const Bytes& body,
                              const std::optional<std::string>& baseContentHash,
                              const std::map<std::string, std::string>& extraHeaders, std::uint64_t sequenceNumber,
                              Date signedAt, Bytes* sealedBodyBuffer = nullptr,
                              std::optional<BodyInBuffer> bodyInBuffer = std::nullopt) const;
  // Sends a readied request and returns the 2xx answer's data (opened when sealed), or throws.
  Bytes sendMutation(ReadyMutation& ready) const;
  Bytes performMutation(std::string_view path, std::string_view method, const Bytes& body,
                        const std::optional<std::string>& baseContentHash,
                        const std::map<std::string, std::string>& extraHeaders, std::uint64_t sequenceNumber,
                        Bytes* sealedBodyBuffer = nullptr) const {
    ReadyMutation ready =
        readyMutation(path, method, body, baseContentHash, extraHeaders, sequenceNumber, now_(), sealedBodyBuffer);
    return sendMutation(ready);
  }
  template <class T>
  static T decodedAnswer(const Bytes& data) {
    try {
      return Json::decode<T>(viewOf(data), JsonFormat{});
    } catch (const std::exception&) {
      throw DirectLanMutationClientError::invalidResponse();
    }
  }
  template <class T>
  T performJSONMutation(std::string_view path, std::string_view method, const Bytes& body,
                        const std::optional<std::string>& baseContentHash = std::nullopt,
                        const std::map<std::string, std::string>& extraHeaders = {},
                        Bytes* sealedBodyBuffer = nullptr) const {
    return decodedAnswer<T>(performMutation(path, method, body, baseContentHash, extraHeaders, 1, sealedBodyBuffer));
  }

  // The Mac's staged byte count of an upload, clamped to [0, totalBytes]; 0 when it knows nothing
  // of it (404) or holds it for another size.
  std::int64_t stagedByteCount(const std::string& uploadPath, std::int64_t totalBytes) const;

  template <class T>
  T uploadFileInChunks(const std::filesystem::path& file, const std::string& basePath,
                       const std::optional<std::string>& uploadID, std::int64_t chunkSize,
                       const std::optional<std::string>& commitBaseContentHash, const Progress& progress,
                       std::stop_token stop) const;

  DirectLanEndpointConfig config_;
  std::optional<std::filesystem::path> uploadStateDirectory_;
  std::shared_ptr<DirectPairedRequestSequencing> sequenceStore_;
  DirectLanUploadLoader uploadLoader_;
  std::function<Date()> now_;
};

}  // namespace kestrova
