#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/Identifier.h"
#include "core/v3/AgentIndexMutation.h"
#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3HelloResponse.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ItemsResponse.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3RevalidateRequest.h"
#include "core/v3/V3RevalidateResponse.h"
#include "core/v3/V3SearchRequest.h"
#include "core/v3/V3SearchResponse.h"

namespace kestrova {

// What the agent's V3 route handling (and, for moves and deletions, its LAN file routes) asks of
// the item index. Every operation is synchronous, may be called from several connection threads at
// once, and throws V3Error for every refusal; the caller answers that error unchanged. Limits are
// the index's V3Limits. Answers that grow with the tree are bounded twice: by the request's limit
// and by maxPlaintextBytes, the encoded size of the answer before sealing; a page before the end
// always carries at least one entry.
//
// An implementation that overrides list, items or search and wants their short forms on its own
// type brings them back with `using AgentItemIndex::list;` (and so on); through an AgentItemIndex&
// they are always there.
class AgentItemIndex {
 public:
  // The budget of the short forms: V3Limits::responsePlaintextMaxBytes by default.
  static constexpr std::int64_t defaultMaxPlaintextBytes = 524288;

  virtual ~AgentItemIndex() = default;

  // The epoch, an anchor in that epoch, the roots (distinct root identifiers; each root item a
  // folder without parent), the roots version, the index status and the limits.
  virtual V3HelloResponse hello() = 0;

  // One page of folderID's children in sort-key order, each child once over all pages. Throws
  // limitExceeded for a limit outside 1...listMax, notFound for an unknown folder, notAFolder for
  // a file, cursorInvalid for a cursor not made for this folder in the current epoch.
  virtual V3ListResponse list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) = 0;
  V3ListResponse list(const V3ListRequest& request) { return list(request, defaultMaxPlaintextBytes); }

  // The records of the distinct ids (with their ancestors when asked); unknown ones in missing,
  // those past the budget in deferred. Throws limitExceeded above itemsMax identifiers.
  virtual V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t maxPlaintextBytes) = 0;
  V3ItemsResponse items(const V3ItemsRequest& request) { return items(request, defaultMaxPlaintextBytes); }

  // The change feed after `since`, or a reset answer. Throws limitExceeded for a limit outside
  // 1...changesMax. No short form: the caller always states the budget.
  virtual V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t maxPlaintextBytes) = 0;

  // Which claimed folders changed or went missing. Throws limitExceeded above revalidateMax claims.
  virtual V3RevalidateResponse revalidate(const V3RevalidateRequest& request) = 0;

  // One page of hits whose folded name contains the folded query (root items never hit). Throws
  // limitExceeded for a limit outside 1...searchMax, cursorInvalid for a cursor of another scope.
  virtual V3SearchResponse search(const V3SearchRequest& request, std::int64_t maxPlaintextBytes) = 0;
  V3SearchResponse search(const V3SearchRequest& request) { return search(request, defaultMaxPlaintextBytes); }

  // Where the item lies on this machine, inside its root's folder. Throws notFound for an unknown
  // item.
  virtual std::filesystem::path originURL(const ItemID& itemID) = 0;

  // Runs `body` once with the index's locks for `folders` held (the folders whose contents the body
  // changes) and returns what it returns. The locks are released whether the body returns or
  // throws; whatever it throws passes through.
  template <class Body>
  std::invoke_result_t<Body&, AgentIndexMutation&> mutate(const std::vector<ItemID>& folders, Body&& body) {
    using Result = std::invoke_result_t<Body&, AgentIndexMutation&>;
    if constexpr (std::is_void_v<Result>) {
      runLocked(folders, [&](AgentIndexMutation& mutation) { body(mutation); });
    } else {
      std::optional<Result> result;
      runLocked(folders, [&](AgentIndexMutation& mutation) { result.emplace(body(mutation)); });
      return std::move(*result);
    }
  }

 protected:
  // The implementation's part of mutate: take the locks of `folders`, call `body` exactly once with
  // a mutation record, release the locks on every path, let exceptions through.
  virtual void runLocked(const std::vector<ItemID>& folders,
                         const std::function<void(AgentIndexMutation&)>& body) = 0;
};

}  // namespace kestrova
