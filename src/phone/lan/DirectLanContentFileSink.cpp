/*
 * Receives one HTTP answer and appends its body to a partial file. The head must come first: it
 * settles the write offset and the expected total, records the validator and opens the file, or
 * marks the answer as an error whose body is only collected. Body chunks then advance the offset
 * and the resume state together, and finish closes the file.
 */
#include "phone/lan/DirectLanContentFileSink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {

// The total is read from currentState_, not from the parameter, which has been moved from; this
// relies on currentState_ being declared before totalBytes_.
DirectLanContentFileSink::DirectLanContentFileSink(DirectLanPartialDownloadState state, DirectLanContentProgress progress,
                                                   bool validateTotalSize)
    : currentState_(std::move(state)),
      progress_(std::move(progress)),
      validateTotalSize_(validateTotalSize),
      totalBytes_(currentState_.item.size) {}

void DirectLanContentFileSink::receive(const DirectLanHTTPResponse& response) {
  std::lock_guard guard(lock_);
  const std::int64_t offset = currentState_.resumeOffset;
  const int status = response.statusCode;
  if (status == 206) {
    const auto header = response.value("Content-Range");
    const auto range = header ? DirectLanContentRange::parse(*header) : std::nullopt;
    if (!range || range->start != offset) {
      throw DirectLanSnapshotDownloaderError::invalidContentRange(header.value_or(""));
    }
    if (range->total) {
      // An expected size of 0 switches the comparison off, so the total from the header is then
      // accepted as it is.
      const std::int64_t expected = validateTotalSize_ ? currentState_.item.size : 0;
      if (expected >= 1 && *range->total != expected) throw DirectLanSnapshotDownloaderError::invalidContentRange(*header);
      totalBytes_ = *range->total;
    }
    writeOffset_ = offset;
  } else if (status < 200 || status > 299) {
    isErrorResponse_ = true;
    return;
  } else {
    // A full answer to a resume at 300 starts again at byte 0, so the earlier state must go before
    // the new validator is recorded.
    if (offset >= 1) currentState_.reset();
    writeOffset_ = 0;
    const auto length = expectedContentLength64(response);
    if (length && *length >= 0) totalBytes_ = *length;
  }
  currentState_.recordValidator(response.value("ETag"));
  handle_ = currentState_.openForWriting(writeOffset_);
  currentState_.resumeOffset = writeOffset_;
  if (progress_) progress_(writeOffset_, totalBytes_);
}

void DirectLanContentFileSink::receive(ByteView body) {
  std::lock_guard guard(lock_);
  if (isErrorResponse_) {
    // The inner min keeps the unsigned subtraction from wrapping: with 65,000 bytes held, room is
    // 536 and the rest of the chunk is dropped.
    const std::size_t room = kMaximumErrorBodyBytes - std::min(kMaximumErrorBodyBytes, collectedErrorBody_.size());
    const std::size_t kept = std::min(room, body.size());
    collectedErrorBody_.insert(collectedErrorBody_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(kept));
    return;
  }
  if (!handle_.valid()) throw DirectLanSnapshotDownloaderError::invalidResponse();
  std::size_t written = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
  // what was written.
  while (written < body.size()) {
    const ssize_t count = ::write(handle_.get(), body.data() + written, body.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "write " + currentState_.partialURL.string());
    written += static_cast<std::size_t>(count);
  }
  writeOffset_ += static_cast<std::int64_t>(body.size());
  currentState_.resumeOffset = writeOffset_;
  // Keeps the reported total from falling below the bytes received when the size was unknown or
  // too small.
  if (progress_) progress_(writeOffset_, std::max(writeOffset_, totalBytes_));
}

void DirectLanContentFileSink::finish() {
  std::lock_guard guard(lock_);
  if (!handle_.valid()) return;
  // Released before closing so that the descriptor is not closed a second time, even if close
  // fails; a repeated finish then returns early.
  const int fd = handle_.release();
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + currentState_.partialURL.string());
}

DirectLanPartialDownloadState DirectLanContentFileSink::currentState() const {
  std::lock_guard guard(lock_);
  return currentState_;
}

Bytes DirectLanContentFileSink::collectedErrorBody() const {
  std::lock_guard guard(lock_);
  return collectedErrorBody_;
}

}  // namespace kestrova
