#pragma once

#include <cstdint>

#include "phone/v3client/V3UploadSource.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// An upload source over bytes held in memory. Reads never fail: an offset or count outside the
// bytes is clamped to them.
class V3DataUploadSource final : public V3UploadSource {
 public:
  explicit V3DataUploadSource(Bytes data) : data_(std::move(data)) {}

  std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
  Bytes read(std::int64_t offset, std::int64_t count) const override;

 private:
  Bytes data_;
};

}  // namespace kestrova
