#pragma once

#include <map>
#include <mutex>

#include "phone/v3client/V3UploadSessionStoring.h"

namespace kestrova {

// Upload session records held in memory for the life of the store; they never expire.
class V3MemoryUploadSessionStore final : public V3UploadSessionStoring {
 public:
  std::optional<V3UploadSessionState> load(const std::string& key) override;
  void save(const V3UploadSessionState& state) override;
  void remove(const std::string& key) override;

 private:
  std::mutex lock_;
  std::map<std::string, V3UploadSessionState> states_;
};

}  // namespace kestrova
