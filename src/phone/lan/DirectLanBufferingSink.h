#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <mutex>

#include "phone/lan/DirectLanStreamingResponseHandler.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"

namespace kestrova {

// Collects one sealed download window in memory, within a limit set by the envelope form that the
// answer's Content-Type names (JSON, the default, or binary): a window of 1 MiB of content sealed in
// either form stays well inside it, so anything larger is not a window. Any status is collected, so
// the owner can report a failed answer's body.
//
// With restartOnWholeContent (a window that starts after byte 0), a 200 means the Mac now sends the
// whole file instead of the requested range: receive(response) throws
// DirectLanContentDownloadRestart. A body beyond the limit throws
// DirectLanSnapshotDownloaderError(invalidResponse) and keeps nothing of the offending chunk.
class DirectLanBufferingSink final : public DirectLanStreamingResponseHandler {
 public:
  static constexpr std::int64_t kMaximumBodyBytes = 1638400;        // JSON envelope
  static constexpr std::int64_t kBinaryMaximumBodyBytes = 1119232;  // binary envelope
  // Reported after each accepted chunk, never under the sink's lock.
  using OnBodyBytes = std::function<void(std::int64_t receivedBytes, DirectTransportEnvelopeEncoding encoding)>;

  // `buffer` is filled in place of a new one (its contents dropped, its memory kept), so that a
  // transfer reuses one buffer for all its windows.
  explicit DirectLanBufferingSink(bool restartOnWholeContent, OnBodyBytes onBodyBytes = {}, Bytes buffer = {});

  void receive(const DirectLanHTTPResponse& response) override;
  void receive(ByteView body) override;
  // Room at the end of the collected bytes, within the limit (the limit reached, the same failure as
  // receive(ByteView) beyond it).
  std::span<std::uint8_t> bodyRoom(std::size_t wanted) override;
  void receivedInRoom(std::size_t count) override;

  Bytes collected() const;
  // The collected body moved out; the sink holds nothing afterwards.
  Bytes takeCollected();
  DirectTransportEnvelopeEncoding encoding() const;

 private:
  mutable std::mutex lock_;
  const bool restartOnWholeContent_;
  // The body is collected_'s first filled_ bytes; the rest is room already made, kept so that a
  // reused buffer is not cleared again.
  Bytes collected_;
  std::size_t filled_ = 0;
  DirectTransportEnvelopeEncoding encoding_ = DirectTransportEnvelopeEncoding::json;
  const OnBodyBytes onBodyBytes_;
  std::int64_t receivedBytes_ = 0;
};

}  // namespace kestrova
