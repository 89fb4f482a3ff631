#pragma once

#include <cstddef>
#include <functional>

#include "platform/process/ReusedThreads.h"

namespace kestrova {

// Runs body(0) .. body(count - 1) side by side, each but the last on a thread of `threads` and the
// last on the caller's, and returns once every one has returned. For calls that each bound their
// own wait (ServedDiskCalls::runWithin and the looks built on it): the whole then waits as long as
// the slowest of them, not as long as all of them one after another, however many hang. The
// threads are reused from look to look. Where no thread can be had, the calls left run one after
// another on the caller's thread: done all the same, only not side by side. What a body throws
// reaches the caller once all have returned (the first of them, by position).
void runSideBySide(std::size_t count, const std::function<void(std::size_t index)>& body,
                   ReusedThreads& threads = ReusedThreads::shared());

}  // namespace kestrova
