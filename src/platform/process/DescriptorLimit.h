#pragma once

#include <cstdint>
#include <optional>

namespace kestrova {

// The process's limit of open descriptors (RLIMIT_NOFILE). A user service starts with a soft limit
// of 1024, which a few peers holding connections can use up; the hard limit is what the system
// lets the process take.
class DescriptorLimit {
 public:
  // Raises the soft limit to the hard one (to the system's ceiling, fs.nr_open, when the hard
  // limit is unlimited) and answers the soft limit in force afterwards: unchanged when the raise
  // is refused, nothing when the limit cannot be read.
  static std::optional<std::int64_t> raiseToHardLimit();
  // The soft limit in force; nothing when it cannot be read or is unlimited.
  static std::optional<std::int64_t> current();
};

}  // namespace kestrova
