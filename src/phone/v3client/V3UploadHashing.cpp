#include "phone/v3client/V3UploadHashing.h"

#include <algorithm>

#include "phone/v3client/V3EngineError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {

std::string V3UploadHashing::sha256Hex(const V3UploadSource& source) {
  Sha256 hash;
  std::int64_t offset = 0;
  while (offset < source.size()) {
    const Bytes slice = source.read(offset, std::min(source.size() - offset, sliceBytes));
    if (slice.empty()) throw V3EngineError(V3EngineError::Case::uploadSourceChanged);
    hash.update(slice);
    offset += static_cast<std::int64_t>(slice.size());
  }
  const auto digest = hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace kestrova
