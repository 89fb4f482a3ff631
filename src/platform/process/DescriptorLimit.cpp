#include "platform/process/DescriptorLimit.h"

#include <sys/resource.h>

#include <fstream>

namespace kestrova {
namespace {

// The most descriptors one process may ever have open; an unlimited hard limit means this much.
std::optional<rlim_t> systemCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (!(file >> ceiling) || ceiling == 0) return std::nullopt;
  return static_cast<rlim_t>(ceiling);
}

}  // namespace

std::optional<std::int64_t> DescriptorLimit::raiseToHardLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = systemCeiling().value_or(limit.rlim_cur);
  if (limit.rlim_cur == RLIM_INFINITY || wanted <= limit.rlim_cur) return current();
  const rlimit raised{wanted, limit.rlim_max};
  (void)::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the limit stays as it was
  return current();
}

std::optional<std::int64_t> DescriptorLimit::current() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::int64_t>(limit.rlim_cur);
}

}  // namespace kestrova
