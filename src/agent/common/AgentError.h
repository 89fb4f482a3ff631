#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kestrova {

// The error of the agent role. Each case renders one fixed English message, which is what the
// process entry prints after "KestrovaAgent error: ".
class AgentError : public std::exception {
 public:
  enum class Case {
    invalidArgument,                               // "Invalid argument: <text>"
    missingValue,                                  // "Missing value after <option>"
    invalidValue,                                  // "Invalid value for <option>: <value>"
    fileEventStreamCreateFailed,                   // "Failed to create inotify watches for roots: <paths>"
    fileEventStreamStartFailed,                    // "Failed to start inotify watches for roots: <paths>"
    cloudKitDrainTimedOut,                         // "CloudKit drain timed out after <n> seconds"
    cloudKitSnapshotUploadTimedOut,                // "CloudKit snapshot upload timed out after <n> seconds"
    unreadableSecretFile,                          // "Cannot read <option> file: <path>"
    cloudKitSnapshotUploadMissingRecipientDevice,  // fixed text
    snapshotScanInProgress,                        // fixed text
    relayBridgeRequiresLocalOrigin,                // fixed text
    rootAuthorizationCancelled,                    // fixed text
    rootAuthorizationRequiresAppKit,               // fixed text: the folder is chosen in the tray or named
    menuBarRoleUnavailable,                        // this build has no menu-bar role yet
    lanAPITokenMissing,                            // what the LAN API lacks and how to get it
    stateFolderNotWritable,                        // "Cannot write to <path> (<reason>), where the agent…"
  };

  static AgentError invalidArgument(std::string text);
  static AgentError missingValue(std::string option);
  static AgentError invalidValue(std::string option, std::string value);
  // The same case with the reason after the value: "Invalid value for <option>: <value> (<reason>)".
  static AgentError invalidValue(std::string option, std::string value, const std::string& reason);
  static AgentError fileEventStreamCreateFailed(const std::vector<std::string>& paths);
  static AgentError fileEventStreamStartFailed(const std::vector<std::string>& paths);
  static AgentError cloudKitDrainTimedOut(double seconds);
  static AgentError cloudKitSnapshotUploadTimedOut(double seconds);
  static AgentError unreadableSecretFile(std::string option, std::string path);
  static AgentError cloudKitSnapshotUploadMissingRecipientDevice();
  static AgentError snapshotScanInProgress();
  static AgentError relayBridgeRequiresLocalOrigin();
  static AgentError rootAuthorizationCancelled();
  static AgentError rootAuthorizationRequiresAppKit();
  static AgentError menuBarRoleUnavailable();
  // "--enable-lan-api" with no bearer token where one is needed: without a device registry, or
  // with one and "--lan-api-allow-bearer" (`withRegistry`). Names the options and the first run.
  static AgentError lanAPITokenMissing(bool withRegistry);
  // A folder the agent keeps its state in refuses a new file; `reason` is the system's description.
  static AgentError stateFolderNotWritable(std::string path, const std::string& reason);

  Case errorCase() const { return case_; }
  // The option or argument the error names, where the case carries one; empty otherwise.
  const std::string& subject() const { return subject_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // A time-out's whole seconds: truncated toward zero, written in decimal. Never fails, also for
  // infinite, not-a-number or huge durations.
  static std::string wholeSeconds(double seconds);

 private:
  AgentError(Case errorCase, std::string subject, std::string message)
      : case_(errorCase), subject_(std::move(subject)), message_(std::move(message)) {}

  Case case_;
  std::string subject_;
  std::string message_;
};

}  // namespace kestrova
