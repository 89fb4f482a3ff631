#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"
#include "agent/setup/AgentSetupResult.h"
#include "agent/setup/RelayEnroller.h"
#include "platform/encoding/Bytes.h"
#include "platform/process/CommandRunner.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The setup's stateless operations. Everything the setup writes goes through writePrivate.
class AgentSetup {
 public:
  // ---- First run ----

  // Prepares what the agent needs before its service may start, keeping every usable file as it
  // is, so that a second call writes nothing. The whole call holds AgentSetupLock on the support
  // folder, waiting for a setup of another process to end first:
  //   1. the support, Agent, TLS and log folders (mode 0700; the support folder is set to 0700
  //      even when it existed);
  //   2. roots.json with no roots, when missing;
  //   3. lan-api-token (64 hex digits and a newline) when missing or its first line is blank: a
  //      truncated token would lock every client out for good;
  //   4. the device identifier (ensureMacDeviceID) and the TLS identity (ensureTLSIdentity);
  //   5. the run configuration: a usable agent-config.json (version at most 1) is kept, gaining
  //      only the relay block once enrolment succeeds (never for a migrated one); without one,
  //      the arguments of a script agent are taken over (source "migrated-launch-agent", no
  //      enrolment), else a fresh list with the relay block when enrolment succeeds (source
  //      "setup"). A damaged or newer configuration is replaced without a word.
  // Enrolment is tried only for a relay AgentSetupOptions::usableRelayBaseURL accepts: without
  // one (or with the placeholder) the enroller is never called and nothing leaves the machine.
  // A failed enrolment never fails the call. Throws the first error of a step that fails
  // (std::system_error, AgentSetupError::opensslFailed, ...); what was written before it stays.
  static AgentSetupResult ensure(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                 const std::filesystem::path& openssl, const RelayEnroller& enroller,
                                 CommandRunner& runner, const Clock& clock = SystemClock::shared());

  // The text of mac-device-id with blanks and line breaks trimmed at both ends; when that is
  // empty or unreadable, a new "mac-" + 24 hex digits is written (with a newline) and returned.
  // Throws std::system_error when it cannot be written.
  static std::string ensureMacDeviceID(const AgentSetupPaths& paths);

  // ---- TLS identity ----

  // The certificate pin of the HTTPS identity, creating the identity when the stored bundle does
  // not open with the stored password (or either is missing). A new one is a self-signed P-256
  // certificate for "Darrowin" (localhost, 127.0.0.1) made by three openssl runs ("key",
  // "certificate", "bundle") in a private temporary folder (mkdtemp, 0700, under
  // $XDG_RUNTIME_DIR, else the temporary folder) that is removed on every path. The bundle's
  // password (48 hex digits) reaches openssl through the child's environment only.
  // A new identity is stored as one unit: both files are written whole into the folder
  // "TLS/.lan-api.p12.pending", then the password file and the bundle are renamed into place, in
  // that order. A call that finds no stored pair that opens but a pending bundle that opens with
  // the pending or the stored password (a setup cut short) finishes the renames and keeps that
  // identity; so a crash leaves the old identity or a whole new one. Callers other than ensure
  // hold AgentSetupLock. Throws AgentSetupError::opensslFailed naming the failed step,
  // AgentSetupError::identityUnreadable when the new bundle does not open, or std::system_error;
  // stored files are then untouched, unless only the bundle's rename failed (the next call
  // finishes it).
  static std::string ensureTLSIdentity(const AgentSetupPaths& paths, const std::filesystem::path& openssl,
                                       CommandRunner& runner);

  // SHA-256 of the bundle's leaf certificate in DER form, 64 lowercase hex digits. Throws
  // AgentSetupError::identityUnreadable when the bundle does not open with `password`.
  static std::string certificatePin(ByteView p12, const std::string& password,
                                    const Clock& clock = SystemClock::shared());

  // Runs `program` with `arguments` (and `environment` for the child only), its output discarded.
  // Throws AgentSetupError::opensslFailed(step) when it cannot start, does not exit with 0, or is
  // still running after `timeLimit` (then killed).
  static void run(CommandRunner& runner, const std::filesystem::path& program, std::vector<std::string> arguments,
                  const std::string& step, std::vector<std::pair<std::string, std::string>> environment = {},
                  std::chrono::milliseconds timeLimit = std::chrono::minutes(2));

  // ---- Relay enrolment ----

  // The tunnel identifier the Mac is enrolled with, enrolling when there is none, when the stored
  // one is `revokedTunnelID`, or when no bridge token exists and the enrolment token is expired at
  // `now` (whole seconds) or unreadable. Enrolments are serialized across processes by an
  // exclusive lock on relay/.enroll.lock; a process that waited adopts the enrolment made
  // meanwhile. A new enrolment writes enroll-token, then tunnel-id (each with a newline) and
  // removes bridge-token so that the agent mints a new one. The tunnel identifier must match
  // [A-Za-z0-9_-]{16,64} and the token [A-Za-z0-9._-]{1,4096}. Absent on any failure; never throws.
  static std::optional<std::string> ensureRelayEnrollment(const AgentSetupPaths& paths,
                                                          const std::string& relayBaseURL,
                                                          const std::string& macDeviceID,
                                                          const RelayEnroller& enroller, Date now,
                                                          const std::optional<std::string>& revokedTunnelID);

  // The stored tunnel identifier when a bridge token or an enrolment token is stored beside it
  // (expiry not judged); absent otherwise.
  static std::optional<std::string> ensureRelayEnrollmentLocked(const AgentSetupPaths& paths);

  // For the agent whose bridge token the relay revoked: enrols again and puts the new tunnel
  // identifier in place of the old one in agent-config.json, leaving every other byte of the
  // argument list as it was. Only a configuration made by the setup (source "setup", version at
  // most 1) whose "--relay-bridge-tunnel-id" is `runningTunnelID` and whose relay passes
  // AgentSetupOptions::usableRelayBaseURL is touched. Returns the new
  // identifier, absent when nothing was stored; never throws. The caller then restarts its
  // service (AgentService::restart).
  static std::optional<std::string> recoverRevokedRelay(const AgentSetupPaths& paths,
                                                        const std::string& runningTunnelID,
                                                        const RelayEnroller& enroller, Date now);

  // ---- Run configuration ----

  // The agent's command line for a fresh setup: 31 fixed elements (mode, folders, LAN API, TLS
  // identity, device identifier, pin), then "--provider-snapshot-max-depth" n when `maxDepth` is
  // set, "--prevent-idle-sleep" or "--allow-idle-sleep", "--upnp-port-mapping" when asked, and one
  // "--lan-api-public-endpoint" pair per endpoint. Folder paths end in "/".
  static std::vector<std::string> arguments(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                            const std::string& macDeviceID, const std::string& pin);

  // The 13 elements appended once the Mac is enrolled with the relay service.
  static std::vector<std::string> relayArguments(const AgentSetupPaths& paths, const std::string& relayBaseURL,
                                                 const std::string& tunnelID, const std::string& macDeviceID);

  // The arguments of an older script-installed agent, taken from its property list's
  // "ProgramArguments" without the program path. Absent when the file cannot be read or parsed
  // (XML property lists only), when "ProgramArguments" is not a list of at least two texts, when
  // no element is "--run", or when the list carries a raw private key (which must not move into
  // agent-config.json). Never throws.
  static std::optional<std::vector<std::string>> legacyArguments(const std::filesystem::path& plist);

  // Writes a setup file: missing parent folders are created with mode 0700, then the file is
  // replaced through AtomicFile with mode 0600 (temporary file ".<name>.<UUID>"). A failure throws
  // std::system_error naming the file and never leaves a temporary file or a partial destination
  // behind.
  static void writePrivate(std::string_view bytes, const std::filesystem::path& destination);

  // The first non-empty line of a UTF-8 file with blanks trimmed; absent when the file cannot be
  // read, is not UTF-8, or that line is blank.
  static std::optional<std::string> readFirstLine(const std::filesystem::path& file);

  // `count` bytes from the system's secure generator as 2 x count lowercase hex digits. Throws
  // std::runtime_error if the generator fails.
  static std::string randomHex(std::size_t count);
};

}  // namespace kestrova
