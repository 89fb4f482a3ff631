#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ForwardingProviderStore.h"
#include "phone/store/ProviderLocalIndexCounting.h"

namespace kestrova::v3clienttest {

// A store that passes every call to the store it wraps (in-memory or SQLite) but lets a test stand
// in for two of them: its own counts, which it always offers (failing unless the test says
// otherwise), and the folders it offers for revalidation.
class HookedProviderStore final : public ForwardingProviderStore, public ProviderLocalIndexCounting {
 public:
  explicit HookedProviderStore(std::shared_ptr<ProviderLocalIndex> inner) : inner_(std::move(inner)) {}

  std::function<ProviderStoreCounts()> countsHook = []() -> ProviderStoreCounts {
    throw std::runtime_error("counts unavailable");
  };
  // Given the limit and what the wrapped store would offer; nothing set: the wrapped store's answer.
  std::function<std::vector<V3FolderVersionClaim>(std::int64_t limit, std::vector<V3FolderVersionClaim> offered)>
      foldersToRevalidateHook;

  ProviderLocalIndex& inner() const { return *inner_; }

  ProviderStoreCounts counts() const override { return countsHook(); }
  std::vector<V3FolderVersionClaim> foldersToRevalidate(std::int64_t limit) const override {
    auto offered = inner_->foldersToRevalidate(limit);
    return foldersToRevalidateHook ? foldersToRevalidateHook(limit, std::move(offered)) : offered;
  }

 private:
  ProviderLocalIndex& forwardedStore() const override { return *inner_; }

  std::shared_ptr<ProviderLocalIndex> inner_;
};

}  // namespace kestrova::v3clienttest
