/*
 * Keeps the relay enrolment on disk usable and replaces it when its tunnel is revoked.
 * ensureRelayEnrollment first looks at the stored files without a lock, and takes the lock to
 * enrol only when they do not suffice. recoverRevokedRelay reads the relay and device from the run
 * configuration, goes through the same enrolment with the running tunnel marked as revoked, and
 * then stores the new tunnel ID in the configuration. Exceptions end as an empty result in both.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetup.h"
#include "core/relay/RelayTokenClaims.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {
namespace {

// Letters, digits and the characters of `others`, between `shortest` and `longest` of them.
bool matches(const std::string& text, std::size_t shortest, std::size_t longest, std::string_view others) {
  if (text.size() < shortest || text.size() > longest) return false;
  return std::all_of(text.begin(), text.end(), [others](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           others.find(c) != std::string_view::npos;
  });
}

bool isTunnelID(const std::string& text) { return matches(text, 16, 64, "_-"); }
bool isEnrollToken(const std::string& text) { return matches(text, 1, 4096, "._-"); }

// An open descriptor of the lock file; the lock goes with it.
class EnrollLock {
 public:
  // Failure to open or lock does not throw; it leaves fd_ at -1, which callers must check through
  // held().
  explicit EnrollLock(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int locked = -1;
    do {
      locked = ::flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EnrollLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  EnrollLock(const EnrollLock&) = delete;
  EnrollLock& operator=(const EnrollLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The index of the value after the first `flag`: in {"run", "--x", "5"}, "--x" gives 2. A flag at
// the very end has no value and gives none, so the result can be used as an index unchecked.
std::optional<std::size_t> valueIndex(const std::vector<std::string>& arguments, std::string_view flag) {
  const auto found = std::find(arguments.begin(), arguments.end(), flag);
  if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
  return static_cast<std::size_t>(found - arguments.begin()) + 1;
}

}  // namespace

std::optional<std::string> AgentSetup::ensureRelayEnrollment(const AgentSetupPaths& paths,
                                                             const std::string& relayBaseURL,
                                                             const std::string& macDeviceID,
                                                             const RelayEnroller& enroller, Date now,
                                                             const std::optional<std::string>& revokedTunnelID) {
  try {
    const auto tunnelID = readFirstLine(paths.relayTunnelIDFile());
    // Without a revoked ID this holds for any stored tunnel, since a present optional differs from
    // an empty one.
    if (tunnelID && tunnelID != revokedTunnelID) {
      // A bridge token is enough by itself; the enrolment token's expiry matters only while there
      // is none.
      if (readFirstLine(paths.relayBridgeTokenFile())) return tunnelID;
      if (const auto token = readFirstLine(paths.relayEnrollTokenFile())) {
        const auto claims = RelayTokenClaims::fromToken(*token);
        if (claims && claims->expiresAt > dates::wholeSecondsSince1970(now)) return tunnelID;
      }
    }

    const auto relayFolder = paths.support / "relay";
    FolderMaker::createWithParents(relayFolder, 0700);
    const EnrollLock lock(relayFolder / ".enroll.lock");
    if (!lock.held()) return std::nullopt;

    // Another process may have enrolled while this one waited for the lock. A tunnel ID that
    // differs from the one read before the wait shows that, and its result is used instead of
    // enrolling a second time.
    if (readFirstLine(paths.relayTunnelIDFile()) != tunnelID) return ensureRelayEnrollmentLocked(paths);

    const RelayEnrollment enrollment = enroller.enroll(relayBaseURL, macDeviceID);
    // The relay's answer is checked before anything is written, so a malformed one leaves the
    // stored files as they were.
    if (!isTunnelID(enrollment.tunnelID) || !isEnrollToken(enrollment.enrollToken)) return std::nullopt;
    // The token goes first, so a process that sees the new tunnel ID finds its token already in
    // place.
    writePrivate(enrollment.enrollToken + "\n", paths.relayEnrollTokenFile());
    writePrivate(enrollment.tunnelID + "\n", paths.relayTunnelIDFile());
    std::error_code ignored;
    // A bridge token kept from the earlier tunnel would make the next call accept the new tunnel
    // without looking at its enrolment token.
    std::filesystem::remove(paths.relayBridgeTokenFile(), ignored);
    return enrollment.tunnelID;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Call with the enrolment lock held. It accepts the stored tunnel if either token is present,
// without checking expiry.
std::optional<std::string> AgentSetup::ensureRelayEnrollmentLocked(const AgentSetupPaths& paths) {
  auto tunnelID = readFirstLine(paths.relayTunnelIDFile());
  if (!tunnelID) return std::nullopt;
  if (readFirstLine(paths.relayBridgeTokenFile()) || readFirstLine(paths.relayEnrollTokenFile())) return tunnelID;
  return std::nullopt;
}

std::optional<std::string> AgentSetup::recoverRevokedRelay(const AgentSetupPaths& paths,
                                                           const std::string& runningTunnelID,
                                                           const RelayEnroller& enroller, Date now) {
  try {
    const auto configFile = paths.support / "agent-config.json";
    AgentRunConfig config = AgentRunConfig::read(configFile);
    // A configuration of a newer version, or one that did not come from the setup, is left
    // untouched.
    if (config.version > AgentRunConfig::kCurrentVersion || config.source != "setup") return std::nullopt;
    const auto tunnelAt = valueIndex(config.arguments, "--relay-bridge-tunnel-id");
    const auto baseURLAt = valueIndex(config.arguments, "--relay-bridge-base-url");
    const auto deviceAt = valueIndex(config.arguments, "--relay-bridge-target-device-id");
    // The configuration must still name the tunnel that was running; otherwise it has changed
    // since and is not overwritten.
    if (!tunnelAt || !baseURLAt || !deviceAt || config.arguments[*tunnelAt] != runningTunnelID) return std::nullopt;
    // A run configuration that still names the placeholder relay has none to enrol with.
    const auto relayBaseURL = AgentSetupOptions::usableRelayBaseURL(config.arguments[*baseURLAt]);
    if (!relayBaseURL) return std::nullopt;

    // If the stored tunnel already differs from the running one and has a usable token, this
    // returns it without enrolling, and the configuration just catches up.
    const auto newTunnelID =
        ensureRelayEnrollment(paths, *relayBaseURL, config.arguments[*deviceAt], enroller, now, runningTunnelID);
    if (!newTunnelID || *newTunnelID == runningTunnelID) return std::nullopt;
    // Only the tunnel ID is replaced; the other arguments keep their values and places.
    config.arguments[*tunnelAt] = *newTunnelID;
    config.write(configFile);
    return newTunnelID;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrova
