#pragma once

#include <sys/fsuid.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace kestrova::testing {

// Runs `work` on a thread whose file-system identity is the unprivileged 65534 ("nobody"): for
// that thread alone, root loses the capabilities that let it open any folder, so "permission
// denied" can be tested as root. Threads that `work` starts inherit that identity. Without root
// the call just runs `work` (the permissions bite).
template <class Work>
auto withoutFileSystemPrivileges(Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  std::exception_ptr failure;
  std::thread([&] {
    ::setfsgid(65534);
    ::setfsuid(65534);
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace kestrova::testing
