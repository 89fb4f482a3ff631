#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Error.h"

namespace kestrova::testing {

// An item index for tests that only need one attached: every call fails as an index would that
// cannot answer, so a test that reaches it by mistake sees internalError.
class RefusingItemIndex final : public AgentItemIndex {
 public:
  V3HelloResponse hello() override { throw V3Error(V3ErrorCode::internalError); }
  V3ListResponse list(const V3ListRequest&, std::int64_t) override { throw V3Error(V3ErrorCode::internalError); }
  V3ItemsResponse items(const V3ItemsRequest&, std::int64_t) override { throw V3Error(V3ErrorCode::internalError); }
  V3ChangesResponse changes(const V3ChangesRequest&, std::int64_t) override {
    throw V3Error(V3ErrorCode::internalError);
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest&) override { throw V3Error(V3ErrorCode::internalError); }
  V3SearchResponse search(const V3SearchRequest&, std::int64_t) override { throw V3Error(V3ErrorCode::internalError); }
  std::filesystem::path originURL(const ItemID&) override { return {}; }

 protected:
  void runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>&) override {}
};

}  // namespace kestrova::testing
