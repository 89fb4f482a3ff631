#pragma once

#include <optional>
#include <string>

#include "phone/v3client/V3UploadSessionState.h"

namespace kestrova {

// Where the engine keeps its upload session records, one per upload key. None of the operations
// fails: a record that cannot be kept is simply not there next time. Safe from any thread.
class V3UploadSessionStoring {
 public:
  virtual ~V3UploadSessionStoring() = default;
  virtual std::optional<V3UploadSessionState> load(const std::string& key) = 0;
  // Stores the record under its own key, replacing an earlier one.
  virtual void save(const V3UploadSessionState& state) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace kestrova
