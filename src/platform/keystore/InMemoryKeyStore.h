#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/keystore/KeyStore.h"

namespace kestrova {

// A key store in memory, for tests. failNext() makes the next operation of that kind throw
// KeyStoreError with the given status instead of acting, so callers' error paths can be checked.
class InMemoryKeyStore final : public KeyStore {
 public:
  enum class Operation { read, write, remove };

  std::optional<Bytes> read(const KeyStoreItem& item) override;
  void write(const KeyStoreItem& item, ByteView bytes) override;
  void remove(const KeyStoreItem& item) override;

  void failNext(Operation operation, std::int32_t status);
  std::size_t itemCount() const;

 private:
  void throwIfFailing(Operation operation);

  mutable std::mutex lock_;
  std::vector<std::pair<KeyStoreItem, Bytes>> items_;
  std::vector<std::pair<Operation, std::int32_t>> pendingFailures_;
};

}  // namespace kestrova
