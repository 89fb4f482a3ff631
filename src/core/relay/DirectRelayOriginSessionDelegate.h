#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/net/URLSession.h"

namespace kestrova {

class DirectRelayOriginStream;

// Routes the origin session's callbacks to the streams whose tasks they name. Callbacks arrive on
// the session's one worker thread, which is the serial delegate queue of the bridge. The table's
// lock is released before a stream is called, so a stream may cancel its task from a callback.
// A stream's pump is woken once at the end of the worker's pass, not at every callback: a short
// answer whose head, body and completion came in one pass is then whole when the pump looks.
class DirectRelayOriginSessionDelegate final : public URLSessionDelegate {
 public:
  void add(std::uint64_t taskID, std::shared_ptr<DirectRelayOriginStream> stream);
  std::size_t streamCount() const;

  void didReceiveResponse(std::uint64_t taskID, const URLResponse& response) override;
  // Bytes of a task no stream claims are dropped.
  void didReceiveData(std::uint64_t taskID, ByteView data) override;
  // The stream's back-pressure; a task no stream claims takes whatever comes.
  bool readyForData(std::uint64_t taskID) override;
  // Removes the task's entry before the stream hears of the completion.
  void didComplete(std::uint64_t taskID, const std::optional<URLError>& error) override;
  void didFinishPass() override;

 private:
  std::shared_ptr<DirectRelayOriginStream> find(std::uint64_t taskID);
  void holdWakes(const std::shared_ptr<DirectRelayOriginStream>& stream);

  mutable std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<DirectRelayOriginStream>> streams_;
  std::vector<std::shared_ptr<DirectRelayOriginStream>> heldThisPass_;  // the worker thread's own
};

}  // namespace kestrova
