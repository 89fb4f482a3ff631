#include "agent/files/LanFileUploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "agent/files/StagedFileFlush.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/files/DirectLanContentHash.h"
#include "core/files/DirectLanUploadChunkResult.h"
#include "core/files/DirectLanUploadStatusResult.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/DecimalText.h"
#include "platform/encoding/Hex.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/ExtendedAttribute.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileStatus.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using RouteError = LanFileAPIServerRouteError;

// The longest recorded total the status route reads back; a decimal int64 needs at most 20.
constexpr std::size_t totalAttributeReadBytes = 32;

// Answers carry the message: the staged file is named by its own name, never by this machine's path.
[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.filename().string());
}

// The staged file's status; nothing when there is none. Other failures are thrown.
std::optional<FileStatus> stagedStatus(const fs::path& url) {
  std::error_code error;
  auto status = FileStatus::read(url, true, error);
  if (status) return status;
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return std::nullopt;
  throw std::system_error(error, "status of " + url.filename().string());
}

std::int64_t headerDecimal(const HTTPRequest& request, std::string_view name, const char* refusal) {
  const auto* value = request.header(name);
  const auto parsed = value != nullptr ? DecimalText::signed64(*value) : std::nullopt;
  if (!parsed) throw RouteError::badRequest(refusal);
  return *parsed;
}

// At most this much a write(): a multi-megabyte write has the kernel gather large page-cache blocks,
// which costs far more than the copy itself once memory is fragmented.
constexpr std::size_t mostBytesPerWrite = 512 * 1024;

void writeAll(int fd, ByteView bytes, const fs::path& file) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, std::min(bytes.size() - done, mostBytesPerWrite));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write", file);
    }
    done += static_cast<std::size_t>(written);
  }
}

// Starts the disk writes of what was just written, without waiting for them: the commit's flush
// then finds little left to write. Only a hint, so a failure changes nothing.
void startWriteback(int fd, std::int64_t offset, std::int64_t length) {
  if (length > 0) (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// A streamed body received straight into runs of 512 KiB (no copy beyond the TLS layer's own)
// and written to its staging file: each full run goes into a short queue that one parked thread
// writes out in order, each run in one call, and its hash is taken beside that on another
// (StagedUploadHashes::wroteLater, which may finish after the answer). So the receiving thread only
// receives, and waits for the disk only when the queue is full or at the end. A failed write is
// thrown by the next hand-over or by finish(); the runs behind it are dropped.
class StreamedRunWriter {
 public:
  static constexpr std::size_t runBytes = mostBytesPerWrite;
  // Runs handed over and not yet written, the one being written included: bounds what a slow disk
  // makes the receiver hold.
  static constexpr std::size_t mostRunsQueued = 4;

  // A run's memory, left uninitialised: every byte of it is received before it is handed over.
  struct Run {
    explicit Run(std::size_t length) : bytes(new std::uint8_t[length]), size(length) {}
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size;
    ByteView view() const { return ByteView(bytes.get(), size); }
  };

  // Writes from `offset`, where the descriptor stands.
  StreamedRunWriter(int fd, const fs::path& file, std::int64_t offset, StagedUploadHashes* hashes)
      : fd_(fd), file_(file), hashes_(hashes), nextOffset_(offset) {}
  StreamedRunWriter(const StreamedRunWriter&) = delete;
  StreamedRunWriter& operator=(const StreamedRunWriter&) = delete;
  // The writer thread reads the descriptor, the path and the queue: it stops after the run it is
  // writing, and the caller may then cut the file back.
  ~StreamedRunWriter() {
    std::unique_lock guard(lock_);
    abandoned_ = true;
    settled_.wait(guard, [this] { return !writerRunning_; });
  }

  // Takes a run whose every byte has been received.
  void handOver(std::unique_ptr<Run> received) {
    std::shared_ptr<const Run> run = std::move(received);
    if (hashes_ != nullptr) hashes_->wroteLater(file_, run, run->view());
    bool startWriter = false;
    {
      std::unique_lock guard(lock_);
      settled_.wait(guard, [this] { return queue_.size() < mostRunsQueued || failure_; });
      if (failure_) std::rethrow_exception(failure_);
      queue_.push_back(std::move(run));
      startWriter = !writerRunning_;
      writerRunning_ = true;
    }
    // The previous writer has said it is done; replacing its result only waits for it to return.
    if (startWriter) writer_ = ParkedThreads::shared().async([this] { writeQueued(); });
  }
  // Waits until every run handed over is written (its hash may still be running). Throws the
  // first failure.
  void finish() {
    std::unique_lock guard(lock_);
    settled_.wait(guard, [this] { return !writerRunning_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Runs on a parked thread until the queue is empty or a write fails.
  void writeQueued() {
    std::unique_lock guard(lock_);
    while (!queue_.empty() && !failure_ && !abandoned_) {
      std::shared_ptr<const Run> run = queue_.front();
      guard.unlock();
      std::exception_ptr failed;
      try {
        writeAll(fd_, run->view(), file_);
        // The disk starts on each run as it is written, so that the commit's flush finds little left.
        startWriteback(fd_, nextOffset_, static_cast<std::int64_t>(run->size));
        nextOffset_ += static_cast<std::int64_t>(run->size);
      } catch (...) {
        failed = std::current_exception();
      }
      guard.lock();
      queue_.pop_front();
      if (failed) failure_ = failed;
      settled_.notify_all();
    }
    queue_.clear();
    writerRunning_ = false;
    settled_.notify_all();
  }

  const int fd_;
  const fs::path& file_;
  StagedUploadHashes* const hashes_;
  std::int64_t nextOffset_;  // the writer thread's own

  std::mutex lock_;  // guards the five below
  std::condition_variable settled_;  // a run written, or the writer gone idle
  std::deque<std::shared_ptr<const Run>> queue_;  // the front one is being written
  bool writerRunning_ = false;
  bool abandoned_ = false;  // the receiver gave up: write nothing more
  std::exception_ptr failure_;
  ParkedResult<void> writer_;  // declared last: dropped first, waiting for the writer's return
};

// Opens `file` for writing, created when missing (never through a link), cut to `offset` and
// positioned there.
FileDescriptor openAtOffset(const fs::path& file, std::int64_t offset) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) fail(errno, "open", file);
  if (::ftruncate(fd.get(), offset) != 0) fail(errno, "truncate", file);
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) fail(errno, "seek", file);
  return fd;
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

LanFileUploads::LanFileUploads(LanFileUploadsOptions options) : options_(std::move(options)) {
  if (!options_.uploadLocks || !options_.volumeSpace || options_.clock == nullptr) {
    throw std::invalid_argument("the uploads need a lock table, a volume and a clock");
  }
}

fs::path LanFileUploads::uploadStagingURL(const std::string& uploadID) const {
  return options_.uploadsFolder / (uploadID + ".part");
}

std::int64_t LanFileUploads::uploadOffset(const HTTPRequest& request) {
  return headerDecimal(request, offsetHeader, "missing or invalid upload offset");
}

std::int64_t LanFileUploads::uploadTotalBytes(const HTTPRequest& request) {
  return headerDecimal(request, totalBytesHeader, "missing or invalid upload total bytes");
}

std::optional<std::int64_t> LanFileUploads::uploadTotalBytesAttribute(const fs::path& file) {
  const auto value = ExtendedAttribute::read(file, std::string(totalBytesAttribute), totalAttributeReadBytes);
  // Anything but plain ASCII digits fails the decimal rule, so no UTF-8 repair is needed first.
  return value ? DecimalText::signed64(*value) : std::nullopt;
}

void LanFileUploads::setUploadTotalBytesAttribute(std::int64_t total, const fs::path& file) noexcept {
  try {
    ExtendedAttribute::write(file, std::string(totalBytesAttribute), std::to_string(total));
  } catch (...) {
  }
}

Bytes LanFileUploads::plaintextRequestBody(const HTTPRequest& request) const {
  return options_.plaintextRequestBody ? options_.plaintextRequestBody(request) : request.body;
}

void LanFileUploads::purgeIfDue() const {
  if (options_.purgeStaleUploadsIfNeeded) options_.purgeStaleUploadsIfNeeded(options_.clock->now());
}

HTTPResponse LanFileUploads::uploadStatusResponse(const std::string& uploadID, const HTTPRequest& request) {
  return withUploadLock(uploadID, [&] {
    const fs::path url = uploadStagingURL(uploadID);
    const auto status = stagedStatus(url);
    if (!status) throw RouteError::notFound("upload not found");

    DirectLanUploadStatusResult result;
    result.uploadID = uploadID;
    result.receivedBytes = status->size;
    result.totalBytes = uploadTotalBytesAttribute(url);
    result.complete = result.totalBytes && *result.totalBytes == result.receivedBytes;
    result.status = result.complete ? DirectLanUploadStatusResult::completeStatus
                                    : DirectLanUploadStatusResult::inProgressStatus;
    const auto chunkQuery = request.queryParameters.find("chunkSize");
    const auto chunkSize =
        chunkQuery != request.queryParameters.end() ? DecimalText::signed64(chunkQuery->second) : std::nullopt;
    if (chunkSize && *chunkSize >= 1) {
      result.chunkSize = *chunkSize;
      const std::int64_t whole = result.receivedBytes / *chunkSize;
      const std::int64_t count = whole + (result.complete && result.receivedBytes % *chunkSize != 0 ? 1 : 0);
      if (count <= mostListedChunks) {
        std::vector<std::int64_t> chunks(static_cast<std::size_t>(count));
        for (std::int64_t index = 0; index < count; ++index) chunks[static_cast<std::size_t>(index)] = index;
        result.receivedChunks = std::move(chunks);
      }
    }
    if (result.receivedBytes >= 1) result.receivedRanges.push_back({0, result.receivedBytes});
    result.updatedAt = status->modified.date();
    return jsonResponse(200, "OK", result);
  });
}

HTTPResponse LanFileUploads::receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) {
  return LanFileWrites::withRoomChecked([&] {
    const std::int64_t offset = uploadOffset(request);
    const std::int64_t total = uploadTotalBytes(request);
    std::optional<Bytes> body;
    if (!request.bodyReader) body = plaintextRequestBody(request);
    const std::int64_t length = body ? static_cast<std::int64_t>(body->size()) : request.contentLength();
    if (offset < 0 || total < 0 || length < 0 || length > total || offset > total - length) {
      throw RouteError::badRequest("invalid upload offset or total bytes");
    }
    purgeIfDue();

    return withUploadLock(uploadID, [&] {
      fs::create_directories(options_.uploadsFolder);
      const fs::path url = uploadStagingURL(uploadID);
      const auto status = stagedStatus(url);
      std::int64_t staged = status ? status->size : 0;

      StagedUploadHashes& hashes = options_.uploadLocks->stagedHashes();
      if (status && offset == 0 && staged >= 1) {
        hashes.forget(url);
        fs::remove(url);
        staged = 0;
      } else if (status && offset < staged) {
        return jsonResponse(200, "OK",
                            DirectLanUploadChunkResult{std::string(DirectLanUploadChunkResult::alreadyReceivedStatus),
                                                       uploadID, offset, 0, staged, total, staged == total});
      } else if (staged < offset) {
        throw RouteError::conflict("upload offset does not match staged byte count");
      }

      // An upload this disk cannot take (no room, a failed write) leaves no staged bytes behind; one
      // whose body was cut short on the way keeps what came before it, for the phone to resume.
      const auto discardStaging = [&] {
        hashes.forget(url);
        std::error_code ignored;
        fs::remove(url, ignored);
      };
      try {
        ensureUploadCapacity(total - staged, options_.uploadsFolder);
      } catch (...) {
        discardStaging();
        throw;
      }
      // The hash runs along with the writes, so the commit need not read the staged file again.
      hashes.beginWrite(url, staged);
      try {
        if (body) {
          FileDescriptor fd = openAtOffset(url, staged);
          // The hash runs beside the write and may outlast the answer (the next chunk or the commit
          // waits for it): it keeps the body until it is done.
          const auto bytes = std::make_shared<const Bytes>(std::move(*body));
          hashes.wroteLater(url, bytes);
          try {
            writeAll(fd.get(), *bytes, url);
          } catch (...) {
            // A chunk is taken whole or not at all, as a streamed one is.
            (void)::ftruncate(fd.get(), staged);
            throw;
          }
          startWriteback(fd.get(), staged, length);
          StagedFileFlush::afterWriting(fd.get(), length);
        } else {
          appendStreamedBody(*request.bodyReader, length, url, staged, &hashes);
        }
      } catch (const RouteError& error) {
        hashes.forget(url);
        if (error.errorCase() != RouteError::Case::badRequest) discardStaging();
        throw;
      } catch (...) {
        discardStaging();
        throw;
      }
      hashes.endWrite(url);
      setUploadTotalBytesAttribute(total, url);

      const auto written = stagedStatus(url);
      const std::int64_t received = written ? written->size : 0;
      return jsonResponse(200, "OK",
                          DirectLanUploadChunkResult{std::string(DirectLanUploadChunkResult::acceptedStatus), uploadID,
                                                     offset, length, received, total, received == total});
    });
  });
}

void LanFileUploads::appendStreamedBody(HTTPBodyReader& reader, std::int64_t byteCount, const fs::path& file,
                                        std::int64_t offset, StagedUploadHashes* hashes) {
  FileDescriptor fd = openAtOffset(file, offset);
  try {
    StreamedRunWriter writer(fd.get(), file, offset, hashes);
    std::int64_t received = 0;
    while (received < byteCount) {
      auto run = std::make_unique<StreamedRunWriter::Run>(
          static_cast<std::size_t>(std::min<std::int64_t>(StreamedRunWriter::runBytes, byteCount - received)));
      for (std::size_t filled = 0; filled < run->size;) {
        const auto count = reader.readInto(run->bytes.get() + filled, run->size - filled);
        if (!count || *count == 0) throw RouteError::badRequest("upload chunk body ended early");
        filled += *count;
      }
      received += static_cast<std::int64_t>(run->size);
      writer.handOver(std::move(run));
    }
    writer.finish();
    StagedFileFlush::afterWriting(fd.get(), received);
  } catch (...) {
    (void)::ftruncate(fd.get(), offset);
    throw;
  }
}

LanStreamedRequestBody LanFileUploads::streamRequestBodyToStagingFile(HTTPBodyReader& reader,
                                                                      std::int64_t byteCount) const {
  fs::create_directories(options_.uploadsFolder);
  ensureUploadCapacity(byteCount, options_.uploadsFolder);
  const fs::path url = options_.uploadsFolder / ("put-" + Uuid::random().uuidString() + ".part");
  FileDescriptor fd(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) fail(errno, "create", url);

  Sha256 hash;
  std::int64_t written = 0;
  try {
    while (written < byteCount) {
      const auto piece = reader.read(static_cast<std::size_t>(std::min(pieceBytes, byteCount - written)));
      if (!piece || piece->empty()) throw RouteError::badRequest("request body ended early");
      writeAll(fd.get(), *piece, url);
      hash.update(*piece);
      written += static_cast<std::int64_t>(piece->size());
    }
  } catch (...) {
    fd.reset();
    std::error_code ignored;
    fs::remove(url, ignored);
    throw;
  }
  const auto digest = hash.finish();
  return LanStreamedRequestBody{url, written, Hex::encode(ByteView(digest.data(), digest.size()))};
}

LanCompletedUpload LanFileUploads::completedUploadStaging(const std::string& uploadID,
                                                          const HTTPRequest& request) const {
  const fs::path url = uploadStagingURL(uploadID);
  const auto status = stagedStatus(url);
  if (!status) throw RouteError::notFound("upload not found");
  if (status->size != uploadTotalBytes(request)) throw RouteError::conflict("upload is incomplete");

  const auto* declared = request.header(contentHashHeader);
  if (declared == nullptr || declared->empty()) return LanCompletedUpload{url, std::nullopt};
  std::string expected = lowerCased(*declared);
  if (options_.uploadLocks->stagedHashes().sha256Hex(url) != expected) {
    std::error_code ignored;
    fs::remove(url, ignored);
    throw RouteError::unprocessable("uploaded content hash mismatch; staged upload discarded");
  }
  return LanCompletedUpload{url, std::move(expected)};
}

void LanFileUploads::ensureUploadCapacity(std::int64_t additionalBytes, const fs::path& folder) const {
  if (additionalBytes <= 0) return;
  const auto available = options_.volumeSpace->availableBytes(folder);
  if (!available) return;
  if (*available - reservedFreeBytes < additionalBytes) {
    throw RouteError::insufficientStorage("not enough free disk space for upload (" + std::to_string(additionalBytes) +
                                          " bytes needed, " + std::to_string(*available) + " free)");
  }
}

}  // namespace kestrova
