/*
 * Works out the folders the setup uses from the home directory and two XDG variables. The
 * environment is read in standard() and userHomeDirectory(), while make() depends on its arguments
 * alone.
 */
#include "agent/setup/AgentSetupPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrova {
namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path baseFolder(const std::optional<std::string>& configured, const std::filesystem::path& fallback) {
  // With "/data" configured the base is /data; "data" or an empty text gives the fallback.
  if (configured && !configured->empty() && configured->front() == '/') return *configured;
  return fallback;
}

}  // namespace

AgentSetupPaths AgentSetupPaths::standard(const std::string& homeDirectory) {
  return make(homeDirectory, environmentValue("XDG_DATA_HOME"), environmentValue("XDG_STATE_HOME"));
}

AgentSetupPaths AgentSetupPaths::make(const std::string& homeDirectory, const std::optional<std::string>& dataHome,
                                      const std::optional<std::string>& stateHome) {
  AgentSetupPaths paths;
  paths.home = homeDirectory;
  paths.support = baseFolder(dataHome, paths.home / ".local" / "share") / "Kestrova";
  paths.logs = baseFolder(stateHome, paths.home / ".local" / "state") / "Kestrova";
  return paths;
}

std::string AgentSetupPaths::userHomeDirectory() {
  if (const auto home = environmentValue("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, so 16384 bytes are used then.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; a null `found` tells that case apart.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into `buffer`, so it is copied into the returned string before the buffer
    // goes.
    return found->pw_dir;
  }
  return "/";
}

}  // namespace kestrova
