/*
 * Keeps a table from task id to stream and passes each session callback to the stream it finds
 * there. Finding a stream also puts it into the held state and on a list for the current pass;
 * didFinishPass walks that list and lets the wake-ups go. add has to run before the task is
 * resumed, or early callbacks would find no stream.
 */
#include "core/relay/DirectRelayOriginSessionDelegate.h"

#include <algorithm>

#include "core/relay/DirectRelayOriginStream.h"

namespace kestrova {

void DirectRelayOriginSessionDelegate::add(std::uint64_t taskID, std::shared_ptr<DirectRelayOriginStream> stream) {
  std::lock_guard lock(lock_);
  streams_[taskID] = std::move(stream);
}

std::size_t DirectRelayOriginSessionDelegate::streamCount() const {
  std::lock_guard lock(lock_);
  return streams_.size();
}

std::shared_ptr<DirectRelayOriginStream> DirectRelayOriginSessionDelegate::find(std::uint64_t taskID) {
  std::shared_ptr<DirectRelayOriginStream> stream;
  {
    std::lock_guard lock(lock_);
    const auto found = streams_.find(taskID);
    if (found != streams_.end()) stream = found->second;
  }
  if (stream) holdWakes(stream);
  return stream;
}

void DirectRelayOriginSessionDelegate::holdWakes(const std::shared_ptr<DirectRelayOriginStream>& stream) {
  // holdOriginWakes is true only on the first callback of a pass, so a stream enters the list
  // once.
  if (stream->holdOriginWakes()) heldThisPass_.push_back(stream);
}

void DirectRelayOriginSessionDelegate::didFinishPass() {
  // For a completed stream this list may hold the last reference, as its table entry is gone by
  // now.
  for (const auto& stream : heldThisPass_) stream->releaseOriginWakes();
  heldThisPass_.clear();
}

void DirectRelayOriginSessionDelegate::didReceiveResponse(std::uint64_t taskID, const URLResponse& response) {
  if (auto stream = find(taskID)) stream->originDidReceive(response);
}

void DirectRelayOriginSessionDelegate::didReceiveData(std::uint64_t taskID, ByteView data) {
  if (auto stream = find(taskID)) stream->originDidReceive(data);
}

bool DirectRelayOriginSessionDelegate::readyForData(std::uint64_t taskID) {
  const auto stream = find(taskID);
  return stream == nullptr || stream->originReadyForData();
}

void DirectRelayOriginSessionDelegate::didComplete(std::uint64_t taskID, const std::optional<URLError>& error) {
  std::shared_ptr<DirectRelayOriginStream> stream;
  {
    std::lock_guard lock(lock_);
    const auto found = streams_.find(taskID);
    if (found == streams_.end()) return;
    stream = std::move(found->second);
    streams_.erase(found);
  }
  holdWakes(stream);
  stream->originDidComplete(error);
}

}  // namespace kestrova
