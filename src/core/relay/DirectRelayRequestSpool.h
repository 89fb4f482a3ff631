#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

#include "core/relay/DirectRelaySpoolDirectory.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The body of one relayed request while its requestBody frames arrive. Up to 1 MiB stays in
// memory; past that the whole body moves to a file "upload-<UUID>" in the spool directory and the
// origin request uploads from it. Thread-safe: every operation runs under the spool's own lock.
class DirectRelayRequestSpool {
 public:
  static constexpr std::int64_t maxMemoryBytes = 1'048'576;
  static constexpr std::int64_t maxBodyBytes = 1'073'741'824;

  struct NoBody {
    friend bool operator==(NoBody, NoBody) = default;
  };
  // What finish() hands to the origin request: the bytes, the file to upload from, or nothing.
  using Body = std::variant<NoBody, Bytes, std::filesystem::path>;

  explicit DirectRelayRequestSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory);

  // Adds one frame's bytes. A body that would pass 1 GiB is refused with
  // DirectRelayOriginBridgeError::invalidResponse and nothing is stored; file failures and the
  // directory's limits throw DirectRelaySpoolError, also with nothing counted.
  void append(ByteView bytes);

  // Called once, when the origin request is made: the file (closed for writing) once the body moved
  // there, else the memory bytes when there were any, else NoBody.
  Body finish();

  // Deletes the file and drops the memory; byteCount() keeps the total. Any number of times.
  void cleanup();

  std::int64_t byteCount() const;

 private:
  const std::shared_ptr<DirectRelaySpoolDirectory> directory_;
  mutable std::mutex lock_;
  Bytes memory_;
  std::unique_ptr<DirectRelaySpoolFile> file_;
  std::int64_t byteCount_ = 0;
};

}  // namespace kestrova
