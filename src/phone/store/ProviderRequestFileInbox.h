#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "phone/store/ProcessRequestLedger.h"
#include "phone/store/V3ProviderRequestInbox.h"

namespace kestrova {

// The request folder of one shared container as the engine drains it: at most `limit` files a
// drain, marked with the system clock's time; without a ledger from the caller, a ledger of the
// inbox's own that lives as long as the inbox.
class ProviderRequestFileInbox final : public V3ProviderRequestInbox {
 public:
  ProviderRequestFileInbox(std::filesystem::path container, std::int64_t limit)
      : container_(std::move(container)), limit_(limit) {}

  ProviderRequestDrainResult drain(ProviderRequestLedger* ledger, const ProviderRequestHandler& handle) override;

  const std::filesystem::path& container() const { return container_; }
  std::int64_t limit() const { return limit_; }

 private:
  const std::filesystem::path container_;
  const std::int64_t limit_;
  ProcessRequestLedger fallbackLedger_;
};

}  // namespace kestrova
