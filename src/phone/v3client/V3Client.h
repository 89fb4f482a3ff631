#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/V3Anchor.h"
#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3Cursor.h"
#include "core/v3/V3FolderVersionClaim.h"
#include "core/v3/V3HelloResponse.h"
#include "core/v3/V3ItemKind.h"
#include "core/v3/V3ItemsResponse.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3MutationEffect.h"
#include "core/v3/V3RevalidateResponse.h"
#include "core/v3/V3SearchResponse.h"
#include "core/v3/V3Transport.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The phone's typed client of the ten V3 routes. Each call builds one request body, sends it
// through the transport and checks the little of the answer the phone relies on: the protocol
// version, that a page belongs to the folder asked for, that an upload session is usable (those
// refusals are V3ClientError). Everything else the transport or the agent raises passes through
// unchanged: the client adds no time limit, retry, cache or serialisation (the provider engine
// wraps calls in those).
//
// A plain value: copies share the transport, and any number of calls may run at once. Limits are
// clamped silently before sending: list 1...1000, changes 1...2000, search 1...200. `stop` is
// handed to every exchange.
class V3Client {
 public:
  static constexpr std::int64_t protocolVersion = 1;

  explicit V3Client(std::shared_ptr<V3Transport> transport, std::string clientBuild = defaultClientBuild());

  // "ios-" and the version this program was built as; "ios" when the build carries none.
  static std::string defaultClientBuild();
  // The build label for a version: "ios-" + version, or "ios" without one (an empty one included).
  static std::string clientBuildFor(std::optional<std::string_view> version);

  const std::shared_ptr<V3Transport>& transport() const { return transport_; }
  const std::string& clientBuild() const { return clientBuild_; }

  // Throws V3ClientError::protocolUnsupported(version) when the agent speaks another version.
  V3HelloResponse hello(std::stop_token stop = {}) const;

  // Throws V3ClientError(pageMismatch) unless the answer's folder record is folderID and not a
  // file, and every item has folderID as its parent.
  V3ListResponse list(const ItemID& folderID, const std::optional<V3Cursor>& cursor, std::int64_t limit,
                      std::stop_token stop = {}) const;

  // The records of `ids`, asked in chunks of max(maxPerRequest, 1) distinct identifiers in order of
  // first occurrence, one request after another (always at least one, an empty list included).
  // The merged answer holds the items, missing and deferred identifiers of every answer in order,
  // and the anchor of the last. The first failure ends the call.
  V3ItemsResponse items(const std::vector<ItemID>& ids, bool includeAncestors, std::int64_t maxPerRequest,
                        std::stop_token stop = {}) const;

  V3ChangesResponse changes(const V3Anchor& since, std::int64_t limit, std::stop_token stop = {}) const;

  // Like items(), but claims are not deduplicated: a repeated claim is sent as often as it occurs.
  V3RevalidateResponse revalidate(const std::vector<V3FolderVersionClaim>& claims, std::int64_t maxPerRequest,
                                  std::stop_token stop = {}) const;

  V3SearchResponse search(const std::string& query, const std::optional<RootID>& rootID, std::int64_t limit,
                          const std::optional<V3Cursor>& cursor, std::stop_token stop = {}) const;

  V3MutationEffect create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                          const std::optional<Bytes>& contents, std::stop_token stop = {}) const;

  // Both forms throw V3ClientError(invalidUpload) unless the answer's uploadID is a valid upload
  // identifier and its chunkSize at least 1.
  V3UploadStartResponse uploadStart(const ItemID& parentID, const std::string& name, std::int64_t size,
                                    std::stop_token stop = {}) const;
  V3UploadStartResponse uploadStart(const V3UploadStartRequest& request, std::stop_token stop = {}) const;

  V3UploadChunkResponse uploadChunk(const std::string& uploadID, std::int64_t offset, ByteView bytes, bool restart,
                                    std::stop_token stop = {}) const;
  // The same chunk readied ahead of its exchange (V3Transport::prepare), from any thread: `read`
  // gives the chunk's bytes whenever its body is written, and its errors pass unchanged.
  std::unique_ptr<V3Transport::PreparedRequest> prepareUploadChunk(std::string uploadID, std::int64_t offset,
                                                                   bool restart, std::function<Bytes()> read) const;
  V3UploadChunkResponse uploadChunk(V3Transport::PreparedRequest& prepared, std::stop_token stop = {}) const;
  // The readied chunk's exchange started, behind `behind` where the transport can
  // (V3Transport::start); its answer comes from uploadChunk(started).
  std::unique_ptr<V3Transport::PendingExchange> startUploadChunk(V3Transport::PreparedRequest& prepared,
                                                                 V3Transport::PendingExchange* behind,
                                                                 std::stop_token stop = {}) const;
  V3UploadChunkResponse uploadChunk(V3Transport::PendingExchange& started, std::stop_token stop = {}) const;
  V3MutationEffect uploadCommit(const std::string& uploadID, const std::string& contentHash,
                                std::stop_token stop = {}) const;

 private:
  std::shared_ptr<V3Transport> transport_;
  std::string clientBuild_;
};

}  // namespace kestrova
