#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Error.h"

namespace kestrova::testing {

// An item index that answers from a few fields the test sets and counts what it is asked. hello()
// answers `roots` and `limits`; the page routes answer empty pages and note the byte budget; a set
// `failure` is thrown by the next call of any operation, once. originURL answers `paths`.
class CountingItemIndex final : public AgentItemIndex {
 public:
  V3HelloResponse hello() override {
    ++helloCalls;
    throwPendingFailure();
    std::lock_guard guard(lock);
    return V3HelloResponse{.protocolVersion = 1, .epoch = "0f3a9c", .anchor = V3Anchor("0f3a9c", 1), .roots = roots,
                           .rootsVersion = 1, .limits = limits};
  }
  V3ListResponse list(const V3ListRequest& request, std::int64_t maxPlaintextBytes) override {
    noteCall(maxPlaintextBytes);
    return V3ListResponse{.folder = V3ItemRecord{.itemID = request.folderID, .rootID = RootID("r"), .name = "f",
                                                 .kind = V3ItemKind::folder},
                          .pageAnchor = V3Anchor("0f3a9c", 1)};
  }
  V3ItemsResponse items(const V3ItemsRequest&, std::int64_t maxPlaintextBytes) override {
    noteCall(maxPlaintextBytes);
    return V3ItemsResponse{.anchor = V3Anchor("0f3a9c", 1)};
  }
  V3ChangesResponse changes(const V3ChangesRequest&, std::int64_t maxPlaintextBytes) override {
    noteCall(maxPlaintextBytes);
    return V3ChangesResponse{.anchor = V3Anchor("0f3a9c", 1), .rootsVersion = 1};
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest&) override {
    noteCall(-1);
    return V3RevalidateResponse{.anchor = V3Anchor("0f3a9c", 1)};
  }
  V3SearchResponse search(const V3SearchRequest&, std::int64_t maxPlaintextBytes) override {
    noteCall(maxPlaintextBytes);
    return V3SearchResponse{};
  }
  std::filesystem::path originURL(const ItemID& itemID) override {
    throwPendingFailure();
    std::lock_guard guard(lock);
    const auto found = paths.find(itemID.rawValue());
    if (found == paths.end()) throw V3Error::notFound(itemID);
    return found->second;
  }

  std::mutex lock;  // guards the answers below
  V3Limits limits;
  std::vector<V3Root> roots;
  std::map<std::string, std::filesystem::path> paths;  // item identifier -> where it lies
  std::exception_ptr failure;

  std::atomic<int> helloCalls = 0;
  std::atomic<int> pageCalls = 0;  // list, items, changes, revalidate and search together
  std::vector<std::int64_t> budgets;

 protected:
  void runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>&) override {}

 private:
  void noteCall(std::int64_t budget) {
    ++pageCalls;
    throwPendingFailure();
    std::lock_guard guard(lock);
    budgets.push_back(budget);
  }
  void throwPendingFailure() {
    std::exception_ptr pending;
    {
      std::lock_guard guard(lock);
      std::swap(pending, failure);
    }
    if (pending) std::rethrow_exception(pending);
  }
};

}  // namespace kestrova::testing
