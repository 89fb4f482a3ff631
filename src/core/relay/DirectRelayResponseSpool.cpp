#include "core/relay/DirectRelayResponseSpool.h"

#include <algorithm>

namespace kestrova {

DirectRelayResponseSpool::DirectRelayResponseSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory,
                                                   std::int64_t memoryLimit)
    : directory_(std::move(directory)), memoryLimit_(memoryLimit) {}

void DirectRelayResponseSpool::append(Bytes bytes) {
  if (bytes.empty()) return;
  const auto count = static_cast<std::int64_t>(bytes.size());
  if (!file_ && memoryBytes_ + count <= memoryLimit_) {
    chunks_.push_back(std::move(bytes));
    memoryBytes_ += count;
    return;
  }
  if (!file_) file_ = directory_->createFile("response-");
  file_->append(bytes);
}

Bytes DirectRelayResponseSpool::take(std::size_t most) {
  const std::size_t target = std::min<std::size_t>(most, static_cast<std::size_t>(waitingBytes()));
  Bytes result;
  // A whole piece that fits leaves without a copy; most takes are exactly that.
  if (!chunks_.empty() && frontOffset_ == 0 && chunks_.front().size() <= most) {
    result = std::move(chunks_.front());
    chunks_.pop_front();
  }
  if (result.size() < target) result.reserve(target);
  while (result.size() < most && !chunks_.empty()) {
    const Bytes& front = chunks_.front();
    const std::size_t wanted = std::min(most - result.size(), front.size() - frontOffset_);
    result.insert(result.end(), front.begin() + static_cast<std::ptrdiff_t>(frontOffset_),
                  front.begin() + static_cast<std::ptrdiff_t>(frontOffset_ + wanted));
    frontOffset_ += wanted;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  memoryBytes_ -= static_cast<std::int64_t>(result.size());

  if (result.size() < most && fileWaitingBytes() > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(most - result.size()), fileWaitingBytes()));
    const Bytes fromFile = file_->read(fileReadOffset_, count);
    result.insert(result.end(), fromFile.begin(), fromFile.end());
    fileReadOffset_ += static_cast<std::int64_t>(count);
    if (fileReadOffset_ == file_->size()) {
      file_.reset();
      fileReadOffset_ = 0;
    }
  }
  return result;
}

void DirectRelayResponseSpool::clear() {
  chunks_.clear();
  frontOffset_ = 0;
  memoryBytes_ = 0;
  file_.reset();
  fileReadOffset_ = 0;
}

std::filesystem::path DirectRelayResponseSpool::filePath() const { return file_ ? file_->path() : std::filesystem::path(); }

}  // namespace kestrova
