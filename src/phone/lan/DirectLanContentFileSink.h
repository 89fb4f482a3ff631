#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "phone/lan/DirectLanContentProgress.h"
#include "phone/lan/DirectLanPartialDownloadState.h"
#include "phone/lan/DirectLanStreamingResponseHandler.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

// Writes a plain file body straight into the partial file of a resumable download, keeping the
// resume state equal to the bytes on disk after every chunk, so that whatever ends the request the
// owner can copy the state back and resume. A non-2xx body is not written: its first 65 536 bytes
// are kept for the error report and the owner judges the status.
//
// Answers it accepts for a state at resume offset N:
//   206 whose Content-Range starts at N (and, with validateTotalSize, names the item's size or "*");
//   any other 2xx: the whole content, so an earlier partial is reset and writing starts at 0.
// Throws DirectLanSnapshotDownloaderError(invalidContentRange) for a 206 it cannot place, and
// (invalidResponse) for body bytes before a head that opened the file; file errors pass through.
//
// One mutex guards each call whole, the progress callback included: the callback must not call back
// into the sink.
class DirectLanContentFileSink final : public DirectLanStreamingResponseHandler {
 public:
  static constexpr std::size_t kMaximumErrorBodyBytes = 65536;

  DirectLanContentFileSink(DirectLanPartialDownloadState state, DirectLanContentProgress progress, bool validateTotalSize);

  void receive(const DirectLanHTTPResponse& response) override;
  void receive(ByteView body) override;

  // Closes the partial file, if open. Throws std::system_error when the close fails.
  void finish();

  DirectLanPartialDownloadState currentState() const;
  Bytes collectedErrorBody() const;

 private:
  mutable std::mutex lock_;
  DirectLanPartialDownloadState currentState_;
  const DirectLanContentProgress progress_;
  const bool validateTotalSize_;
  FileDescriptor handle_;
  std::int64_t writeOffset_ = 0;
  std::int64_t totalBytes_;
  Bytes collectedErrorBody_;
  bool isErrorResponse_ = false;
};

}  // namespace kestrova
