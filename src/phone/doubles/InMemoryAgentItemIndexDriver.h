#pragma once

#include <filesystem>
#include <memory>

#include "phone/doubles/AgentItemIndexBehaviorDriver.h"
#include "phone/doubles/InMemoryAgentItemIndex.h"

namespace kestrova {

// Drives an InMemoryAgentItemIndex for the behaviour suite. Every change runs under the index's
// own lock; its V3Error values pass through unchanged.
class InMemoryAgentItemIndexDriver final : public AgentItemIndexBehaviorDriver {
 public:
  explicit InMemoryAgentItemIndexDriver(std::shared_ptr<InMemoryAgentItemIndex> fake) : fake_(std::move(fake)) {}

  InMemoryAgentItemIndex& fake() const { return *fake_; }

  AgentItemIndex& index() override { return *fake_; }
  int burstThreshold() const override { return fake_->burstThreshold(); }
  std::vector<ItemID> seed(const ItemID& parent, const std::vector<std::string>& names, V3ItemKind kind) override {
    return fake_->seedChildren(parent, names, kind);
  }
  std::vector<ItemID> originBatch(const std::vector<V3OriginOp>& ops) override { return fake_->applyOriginBatch(ops); }
  V3MutationEffect apiCreate(const ItemID& parent, const std::string& name, V3ItemKind kind) override {
    return fake_->mutate({parent}, [&](AgentIndexMutation& m) { return m.created(parent, name, kind, scratch_); });
  }
  V3MutationEffect apiMove(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    return fake_->mutate({to}, [&](AgentIndexMutation& m) { return m.moved(itemID, to, name); });
  }
  V3MutationEffect apiDelete(const ItemID& itemID) override {
    return fake_->mutate({}, [&](AgentIndexMutation& m) { return m.deleted(itemID); });
  }
  void compactJournal(std::int64_t floor) override { fake_->compact(floor); }

 private:
  std::shared_ptr<InMemoryAgentItemIndex> fake_;
  // The in-memory index never reads the location of a created item.
  const std::filesystem::path scratch_ = "/fake-origin/scratch";
};

}  // namespace kestrova
