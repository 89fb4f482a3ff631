#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Route.h"
#include "core/v3/V3Transport.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// A V3Transport that answers every route in process from an AgentItemIndex (the in-memory one or
// the agent's own), with the agent's request rules and a three-step upload staged in memory: no
// network, signing or sealing. The client sees the same bodies and the same V3Error refusals as
// over the network.
//
// Every request body handed to exchange() is logged first, whatever the answer. Uploads never
// expire; one leaves the table when its commit succeeds or its hash does not match. While a commit
// of an upload is running, another commit of the same upload is refused with notFound (as after a
// completed commit), so one upload never makes two items; a commit that fails clears that mark.
//
// Safe from any thread: one plain lock guards the log and the uploads and is never held while the
// index is called; the index guards itself.
class V3LoopbackTransport final : public V3Transport {
 public:
  // The chunk size offered, and the largest chunk taken.
  static constexpr std::int64_t chunkSize = 524288;

  struct LoggedRequest {
    V3Route route;
    Bytes body;
    friend bool operator==(const LoggedRequest&, const LoggedRequest&) = default;
  };

  explicit V3LoopbackTransport(std::shared_ptr<AgentItemIndex> index);

  AgentItemIndex& index() const { return *index_; }
  // Every request so far, in call order.
  std::vector<LoggedRequest> requests() const;
  // The bytes received for a staged upload; nothing when it was never started or has left.
  std::optional<Bytes> stagedBytes(const std::string& uploadID) const;

  // Logs the body, then answers it with respond(). Throws only what respond() throws.
  Bytes exchange(V3Route route, ByteView requestBody, std::stop_token stop) override;

  // The server side: decodes the route's request, checks it, asks the index and encodes the answer
  // envelope; every failure becomes an error answer (internalError for anything not a V3Error).
  // Throws only when even the error answer cannot be encoded.
  Bytes respond(V3Route route, ByteView requestBody);

 private:
  struct StagedUpload {
    ItemID parentID;
    std::string name;
    std::int64_t size = 0;
    Bytes bytes;
    std::optional<ItemID> replacingItemID;
    std::optional<std::string> baseContentHash;
    bool committing = false;
  };

  Bytes answer(V3Route route, ByteView requestBody);
  std::int64_t readBudget();
  std::optional<V3ItemRecord> lookUp(const ItemID& itemID);
  Bytes startUpload(ByteView requestBody);
  Bytes receiveChunk(ByteView requestBody);
  Bytes commitUpload(ByteView requestBody);
  V3MutationEffect commitStaged(const StagedUpload& upload);

  const std::shared_ptr<AgentItemIndex> index_;
  mutable std::mutex lock_;  // guards log_ and uploads_
  std::vector<LoggedRequest> log_;
  std::unordered_map<std::string, StagedUpload> uploads_;
};

}  // namespace kestrova
