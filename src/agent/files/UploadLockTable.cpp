/*
 * Counts the holders and waiters of each identifier under the table's lock, while the wait itself
 * happens on the entry's own mutex.
 */
#include "agent/files/UploadLockTable.h"

namespace kestrova {

UploadLockTable::Hold::Hold(UploadLockTable& table, const std::string& uploadID)
    : table_(table), uploadID_(uploadID), entry_(nullptr) {
  {
    std::lock_guard guard(table_.lock_);
    auto& slot = table_.entries_[uploadID_];
    if (!slot) slot = std::make_unique<Entry>();
    entry_ = slot.get();
    ++entry_->users;  // counted before waiting, so the entry outlives this wait
  }
  entry_->mutex.lock();
}

UploadLockTable::Hold::~Hold() {
  // Unlocked before the count drops, as erasing the entry destroys this mutex.
  entry_->mutex.unlock();
  std::lock_guard guard(table_.lock_);
  if (--entry_->users == 0) table_.entries_.erase(uploadID_);
}

std::size_t UploadLockTable::entryCount() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace kestrova
