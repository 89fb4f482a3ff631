/*
 * Queues response bytes between the side that appends and the side that takes, in order. append()
 * fills the blocks until a piece would pass the memory limit, then writes to a file; takeInto()
 * empties the blocks before it reads the file, which keeps the order because nothing enters the
 * blocks while a file exists. Drained blocks return through recycle() and are used again by
 * emptyBlock().
 */
#include "core/relay/DirectRelayResponseSpool.h"

#include <algorithm>

#include "core/relay/DirectRelayFrame.h"

namespace kestrova {

namespace {

constexpr std::size_t headerRoom = DirectRelayFrame::headerBytes;
constexpr std::size_t blockPayloadBytes = DirectRelayFrame::maxPayloadBytes;

}  // namespace

DirectRelayResponseSpool::DirectRelayResponseSpool(std::shared_ptr<DirectRelaySpoolDirectory> directory,
                                                   std::int64_t memoryLimit)
    : directory_(std::move(directory)), memoryLimit_(memoryLimit) {}

Bytes DirectRelayResponseSpool::emptyBlock(std::size_t capacity) {
  Bytes block;
  if (!spareBlocks_.empty()) {
    block = std::move(spareBlocks_.back());
    spareBlocks_.pop_back();
  } else {
    // A short answer takes only what it needs; a block that gets a second piece grows to a frame.
    block.reserve(headerRoom + std::min(capacity, blockPayloadBytes));
  }
  // assign() drops the old content of a spare block but keeps its capacity, so filling it needs no
  // new allocation.
  block.assign(headerRoom, 0);
  return block;
}

void DirectRelayResponseSpool::append(ByteView bytes) {
  if (bytes.empty()) return;
  const auto count = static_cast<std::int64_t>(bytes.size());
  // The test covers the whole piece, so a piece is never split between memory and file: with
  // 4,456,000 bytes waiting and the default limit, a piece of 1,000 goes to the file entirely.
  if (!file_ && memoryBytes_ + count <= memoryLimit_) {
    for (ByteView rest = bytes; !rest.empty();) {
      // Only the last block can be short, since a new one starts when the last is full. From
      // empty, a piece of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB.
      if (blocks_.empty() || blocks_.back().size() == headerRoom + blockPayloadBytes) {
        blocks_.push_back(emptyBlock(rest.size()));
      }
      Bytes& block = blocks_.back();
      const std::size_t length = std::min(rest.size(), headerRoom + blockPayloadBytes - block.size());
      if (block.capacity() < block.size() + length) block.reserve(headerRoom + blockPayloadBytes);
      block.insert(block.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
      rest = rest.subspan(length);
    }
    memoryBytes_ += count;
    return;
  }
  if (!file_) file_ = directory_->createFile("response-");
  file_->append(bytes);
}

void DirectRelayResponseSpool::takeInto(Bytes& out, std::size_t most) {
  std::size_t taken = 0;
  while (taken < most && !blocks_.empty()) {
    Bytes& front = blocks_.front();
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(headerRoom + frontOffset_);
    const std::size_t length = std::min(most - taken, static_cast<std::size_t>(front.end() - from));
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(length));
    taken += length;
    frontOffset_ += length;
    memoryBytes_ -= static_cast<std::int64_t>(length);
    // A block leaves only when its payload is used up; until then frontOffset_ marks where the
    // next take starts.
    if (headerRoom + frontOffset_ == front.size()) {
      recycle(std::move(front));
      blocks_.pop_front();
      frontOffset_ = 0;
    }
  }
  if (taken < most && fileWaitingBytes() > 0) {
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(most - taken), fileWaitingBytes()));
    const Bytes fromFile = file_->read(fileReadOffset_, count);
    out.insert(out.end(), fromFile.begin(), fromFile.end());
    fileReadOffset_ += static_cast<std::int64_t>(count);
    // With the file gone, the next append() may use memory again, and the offset must be 0 for any
    // later file.
    if (fileReadOffset_ == file_->size()) {
      file_.reset();
      fileReadOffset_ = 0;
    }
  }
}

Bytes DirectRelayResponseSpool::take(std::size_t most) {
  Bytes result;
  result.reserve(std::min<std::size_t>(most, static_cast<std::size_t>(waitingBytes())));
  takeInto(result, most);
  return result;
}

Bytes DirectRelayResponseSpool::takeFramed(std::size_t most) {
  Bytes framed;
  // Most frames are one whole block, oldest first: it leaves as it lies.
  if (!blocks_.empty() && frontOffset_ == 0 && blocks_.front().size() - headerRoom <= most) {
    framed = std::move(blocks_.front());
    blocks_.pop_front();
    // takeInto() subtracts only what it copies, so the block handed over whole is subtracted here.
    memoryBytes_ -= static_cast<std::int64_t>(framed.size() - headerRoom);
  } else {
    framed = emptyBlock(std::min<std::size_t>(most, static_cast<std::size_t>(waitingBytes())));
  }
  // Tops the frame up with what still fits. If the block held 300,000 bytes and most is 1,048,576,
  // up to 748,576 more can follow, from the file.
  takeInto(framed, most - (framed.size() - headerRoom));
  return framed;
}

void DirectRelayResponseSpool::recycle(Bytes buffer) {
  // As many as the memory limit fills: a spool that drains and fills again, as a paused origin
  // makes it, then runs on the blocks it had rather than fresh pages, and holds no more at once.
  const auto maxSpareBlocks = static_cast<std::size_t>(memoryLimit_ / static_cast<std::int64_t>(blockPayloadBytes)) + 1;
  // The default limit and 1 MiB blocks allow 4 + 1 = 5 spares. Smaller buffers are dropped, as
  // they would have to grow on reuse.
  if (spareBlocks_.size() < maxSpareBlocks && buffer.capacity() >= headerRoom + blockPayloadBytes) {
    spareBlocks_.push_back(std::move(buffer));
  }
}

void DirectRelayResponseSpool::clear() {
  blocks_.clear();
  spareBlocks_.clear();
  frontOffset_ = 0;
  memoryBytes_ = 0;
  file_.reset();
  fileReadOffset_ = 0;
}

std::filesystem::path DirectRelayResponseSpool::filePath() const { return file_ ? file_->path() : std::filesystem::path(); }

}  // namespace kestrova
