#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Error.h"

namespace kestrova {

// What the V3 routes are given while the served roots name folders of which none is there (a drive
// unplugged, a folder deleted): every operation fails with rootUnavailable, which a phone takes for
// "try again later". Without an index at all the routes would answer 404, which a phone reads as an
// origin too old to speak V3. `detail` travels with each error.
class UnavailableItemIndex final : public AgentItemIndex {
 public:
  explicit UnavailableItemIndex(std::string detail) : detail_(std::move(detail)) {}

  V3HelloResponse hello() override { refuse(); }
  V3ListResponse list(const V3ListRequest&, std::int64_t) override { refuse(); }
  V3ItemsResponse items(const V3ItemsRequest&, std::int64_t) override { refuse(); }
  V3ChangesResponse changes(const V3ChangesRequest&, std::int64_t) override { refuse(); }
  V3RevalidateResponse revalidate(const V3RevalidateRequest&) override { refuse(); }
  V3SearchResponse search(const V3SearchRequest&, std::int64_t) override { refuse(); }
  std::filesystem::path originURL(const ItemID&) override { refuse(); }

 protected:
  void runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>&) override { refuse(); }

 private:
  [[noreturn]] void refuse() const { throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, detail_); }

  const std::string detail_;
};

}  // namespace kestrova
