#pragma once

#include <cstddef>
#include <functional>

#include "platform/process/ThreadGroup.h"

namespace kestrova {

// Runs body(0) .. body(count - 1) side by side, each but the last on a thread of its own and the
// last on the caller's, and returns once every one has returned. For calls that each bound their
// own wait (ServedDiskCalls::runWithin and the looks built on it): the whole then waits as long as
// the slowest of them, not as long as all of them one after another, however many hang. Where a
// thread cannot be started, the calls left run one after another on the caller's thread: done all
// the same, only not side by side. What a body throws reaches the caller once all have returned
// (the first of them, by position).
void runSideBySide(std::size_t count, const std::function<void(std::size_t index)>& body,
                   const ThreadStarter& starter = systemThreadStarter());

}  // namespace kestrova
