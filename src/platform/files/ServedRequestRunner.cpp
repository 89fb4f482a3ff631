#include "platform/files/ServedRequestRunner.h"

namespace kestrova {

bool ServedRequestRunner::waitFor(const ServedRequestAdmission::Request& request,
                                  const std::function<bool(std::chrono::milliseconds slice)>& waitSlice) const {
  // Short slices: a root stops answering by the clock, not by an event that could wake the wait.
  constexpr std::chrono::milliseconds lookInterval{25};
  for (;;) {
    if (waitSlice(lookInterval)) return true;
    for (const auto& root : request.roots()) {
      if (!calls_.answering(root)) return false;
    }
  }
}

}  // namespace kestrova
