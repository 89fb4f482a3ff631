#pragma once

// The launcher that runs an agent under test with the held-reads preload (support/preload/HoldReads.cpp):
// every look at `heldPath` or below waits while `flag` exists (or, with `delay`, is slowed by that
// much, as little as a few microseconds; or, with `failing`, fails with EIO as a disk reporting
// errors does), `reached` is made once a call waits (or fails), and `calls` (comma-separated names)
// limits the calls held. With `after`, that many held calls go through first. Reads of a file's
// bytes are held only when named in `calls`.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testing {

struct HeldReads {
  std::filesystem::path heldPath;
  std::filesystem::path flag;
  std::filesystem::path reached;
  std::string calls;
  std::optional<std::chrono::microseconds> delay;  // milliseconds, or less than one
  bool failing = false;                            // EIO rather than a wait or a delay
  std::optional<long> after;                       // held calls that go through first

  // `/usr/bin/env` with the preload and its settings, for RunningAgent's launcher; the sanitizers'
  // options are kept and told not to mind a preload ahead of their runtime.
  std::vector<std::string> launcher() const {
    std::string sanitizerOptions = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0') {
      sanitizerOptions = std::string(options) + ":" + sanitizerOptions;
    }
    std::vector<std::string> command{"/usr/bin/env",
                                     std::string("LD_PRELOAD=") + KESTROVA_HOLD_READS_PRELOAD,
                                     "ASAN_OPTIONS=" + sanitizerOptions,
                                     "KESTROVA_HOLD_READS_UNDER=" + heldPath.string(),
                                     "KESTROVA_HOLD_READS_CALLS=" + calls,
                                     "KESTROVA_HOLD_READS_WHILE=" + flag.string(),
                                     "KESTROVA_HOLD_READS_REACHED=" + reached.string()};
    if (delay) {
      const std::chrono::duration<double, std::milli> milliseconds = *delay;
      command.push_back("KESTROVA_HOLD_READS_DELAY_MS=" + std::to_string(milliseconds.count()));
    }
    if (failing) command.push_back("KESTROVA_HOLD_READS_FAIL=EIO");
    if (after) command.push_back("KESTROVA_HOLD_READS_AFTER=" + std::to_string(*after));
    return command;
  }
};

}  // namespace kestrova::testing
