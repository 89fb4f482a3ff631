#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ForwardingProviderStore.h"
#include "phone/store/ProviderLocalIndexClosing.h"
#include "phone/store/ProviderLocalIndexLegacyAnchors.h"
#include "phone/store/ProviderLocalIndexLocalEdits.h"
#include "phone/store/SQLiteProviderLocalIndex.h"

namespace kestrova::v3clienttest {

// An SQLite store (private, in memory) that records each appendFPChanges call and the length of
// each working-set page read, so a test can see how the engine split what it logged and how it
// paged, and offers the legacy anchor the test sets. It does not offer its own counts.
class ObservedProviderStore final : public ForwardingProviderStore,
                                    public ProviderLocalIndexLocalEdits,
                                    public ProviderLocalIndexLegacyAnchors,
                                    public ProviderLocalIndexClosing {
 public:
  std::optional<ProviderLegacySnapshotAnchor> legacyAnchor;

  std::optional<ProviderLegacySnapshotAnchor> legacySnapshotAnchor() const override { return legacyAnchor; }

  using Entries = std::vector<std::pair<ItemID, ProviderFPChange::Kind>>;

  std::vector<Entries> appendCalls() const {
    std::lock_guard lock(lock_);
    return appendCalls_;
  }

  // The length of each working-set page read so far.
  std::vector<std::int64_t> workingSetPageSizes() const {
    std::lock_guard lock(lock_);
    return workingSetPageSizes_;
  }

  std::vector<ProviderFPChange> appendFPChanges(const Entries& entries) override {
    {
      std::lock_guard lock(lock_);
      appendCalls_.push_back(entries);
    }
    return inner_->appendFPChanges(entries);
  }
  std::vector<ProviderFPChange> recordLocalEdit(const V3ItemRecord& record, SyncState syncState) override {
    return inner_->recordLocalEdit(record, syncState);
  }
  void close() override { inner_->close(); }

  std::vector<ProviderLocalItem> workingSet(const std::optional<ProviderKeysetPosition>& after,
                                            std::int64_t limit) const override {
    auto page = inner_->workingSet(after, limit);
    std::lock_guard lock(lock_);
    workingSetPageSizes_.push_back(static_cast<std::int64_t>(page.size()));
    return page;
  }

 private:
  ProviderLocalIndex& forwardedStore() const override { return *inner_; }

  std::unique_ptr<SQLiteProviderLocalIndex> inner_ = SQLiteProviderLocalIndex::inMemory(0);
  mutable std::mutex lock_;
  std::vector<Entries> appendCalls_;
  mutable std::vector<std::int64_t> workingSetPageSizes_;
};

}  // namespace kestrova::v3clienttest
