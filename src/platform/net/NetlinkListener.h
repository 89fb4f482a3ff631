#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// A netlink socket read on a thread of its own, the shared part of the watchers that learn about
// the system from the kernel (network path, power supplies). Each wake-up drains every message
// waiting; only messages from the kernel (port 0) are shown to `isRelevant`, since anything else
// on a multicast group is a process pretending. `changed` runs once after a burst in which a
// message was relevant or messages were lost (the socket overflowed: a relevant one may be among
// them).
class NetlinkListener {
 public:
  using IsRelevant = std::function<bool(const char* message, std::size_t length)>;
  using Callback = std::function<void()>;

  // Opens a socket of `type` (SOCK_RAW, SOCK_DGRAM) for the netlink `protocol`, subscribed to
  // `groups`. Throws std::system_error with `socketFailure` or `bindFailure` as its text when the
  // socket cannot be made or bound.
  NetlinkListener(int type, int protocol, std::uint32_t groups, const char* socketFailure, const char* bindFailure);
  ~NetlinkListener();  // stops and joins; no callback runs afterwards
  NetlinkListener(const NetlinkListener&) = delete;
  NetlinkListener& operator=(const NetlinkListener&) = delete;

  // Starts the thread, which runs `started` (when given) before it reads anything. Later calls do
  // nothing.
  void start(Callback started, IsRelevant isRelevant, Callback changed);

 private:
  void run(const Callback& started, const IsRelevant& isRelevant, const Callback& changed);

  FileDescriptor socket_;
  FileDescriptor stop_;  // an eventfd
  std::thread thread_;
};

}  // namespace kestrova
