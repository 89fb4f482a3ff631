#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// One read of a defaults suite shared by the several keys an operation reads, taken again only
// when the suite's file changed (another inode, size or modification time: every write of a suite
// replaces its file). Writes through a snapshot go straight to the suite.
class DirectLanAppGroupDefaultsCache {
 public:
  explicit DirectLanAppGroupDefaultsCache(std::shared_ptr<UserDefaults> suite) : suite_(std::move(suite)) {}

  // The suite's values as of now, read from the file only when it changed since the last read.
  std::shared_ptr<UserDefaults> snapshot() const;

  const std::shared_ptr<UserDefaults>& suite() const { return suite_; }

 private:
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  std::shared_ptr<UserDefaults> suite_;
  mutable std::mutex lock_;
  mutable std::optional<FileStamp> stamp_;
  mutable std::shared_ptr<const DefaultsDictionary> values_;
};

}  // namespace kestrova
