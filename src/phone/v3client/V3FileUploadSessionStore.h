#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "phone/v3client/V3UploadSessionStoring.h"
#include "platform/time/Date.h"

namespace kestrova {

// Upload session records as one JSON file per key in `directory`, named "v3-" + the first 20 bytes
// of the SHA-256 of the key in lower-case hex + ".json", written atomically (so readers in other
// processes see whole files) with mode 0600. A record not saved for maximumAge seconds is removed
// by the next load of its key. Nothing is created on disk before the first save.
class V3FileUploadSessionStore final : public V3UploadSessionStoring {
 public:
  static constexpr double maximumAge = 86'400;

  V3FileUploadSessionStore(std::filesystem::path directory, std::function<Date()> now);

  // The file that holds the key's record.
  std::filesystem::path fileFor(const std::string& key) const;

  // Nothing for a missing or unreadable file, one that holds no session record or another key's
  // (those are left in place), or a record of maximumAge seconds or more (that one is removed). A
  // record dated in the future is returned.
  std::optional<V3UploadSessionState> load(const std::string& key) override;
  // Creates the folder when needed.
  void save(const V3UploadSessionState& state) override;
  void remove(const std::string& key) override;

 private:
  const std::filesystem::path directory_;
  const std::function<Date()> now_;
  std::mutex lock_;
};

}  // namespace kestrova
