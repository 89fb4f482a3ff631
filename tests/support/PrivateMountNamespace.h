#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kestrova::testing {

// Gives the calling process a view of the mounts of its own, in which it may mount and unmount
// without touching the machine's; for a forked child only (the kernel refuses a user namespace to
// a process with several threads, and the view sticks to the process). Root, or a process allowed
// to mount, gets a mount namespace alone and keeps its powers over every file. Anyone else gets it
// inside a user namespace of its own, where its user and group map to themselves, so the files it
// makes keep its owner. False where the kernel allows neither (a container forbidding them,
// max_user_namespaces at 0).
inline bool enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const std::string user = std::to_string(::geteuid()), group = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The group map may only be written once setgroups is denied.
    const std::pair<const char*, std::string> writes[] = {{"/proc/self/setgroups", "deny"},
                                                          {"/proc/self/uid_map", user + " " + user + " 1"},
                                                          {"/proc/self/gid_map", group + " " + group + " 1"}};
    for (const auto& [file, text] : writes) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!written) return false;
    }
  }
  // Mounts shared with the parent's view would carry ours back into it.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace kestrova::testing
