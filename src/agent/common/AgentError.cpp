/*
 * Builds the agent's errors: each factory pairs a case with its finished English message and, for
 * some cases, a subject naming the option, argument or path concerned. Texts with variable parts
 * are put together here, once, so what() only hands out a stored string. Path lists go through
 * joined and time-outs through wholeSeconds before they enter a message.
 */
#include "agent/common/AgentError.h"

#include <cmath>
#include <cstdio>

namespace kestrova {
namespace {

// Puts ", " before each path once the output has text, so "/a" and "/b" give "/a, /b", one path
// stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ", ";
    out += path;
  }
  return out;
}

}  // namespace

AgentError AgentError::invalidArgument(std::string text) {
  // The message is built in its own statement because the return moves `text` away; the factories
  // below that move their argument keep the same order.
  std::string message = "Invalid argument: " + text;
  return AgentError(Case::invalidArgument, std::move(text), std::move(message));
}

AgentError AgentError::missingValue(std::string option) {
  std::string message = "Missing value after " + option;
  return AgentError(Case::missingValue, std::move(option), std::move(message));
}

AgentError AgentError::invalidValue(std::string option, std::string value) {
  std::string message = "Invalid value for " + option + ": " + value;
  // Only the option becomes the subject; the rejected value can be read from the message alone.
  return AgentError(Case::invalidValue, std::move(option), std::move(message));
}

AgentError AgentError::invalidValue(std::string option, std::string value, const std::string& reason) {
  std::string message = "Invalid value for " + option + ": " + value + " (" + reason + ")";
  // Shares its case with the overload without a reason, so code that looks at errorCase() cannot
  // tell the two apart.
  return AgentError(Case::invalidValue, std::move(option), std::move(message));
}

AgentError AgentError::fileEventStreamCreateFailed(const std::vector<std::string>& paths) {
  // The subject stays empty because several roots may be concerned; they appear only in the
  // message.
  return AgentError(Case::fileEventStreamCreateFailed, "", "Failed to create inotify watches for roots: " + joined(paths));
}

AgentError AgentError::fileEventStreamStartFailed(const std::vector<std::string>& paths) {
  return AgentError(Case::fileEventStreamStartFailed, "", "Failed to start inotify watches for roots: " + joined(paths));
}

AgentError AgentError::cloudKitDrainTimedOut(double seconds) {
  // The fraction is dropped, not rounded: 90.7 reads "after 90 seconds" and 0.5 reads "after 0
  // seconds".
  return AgentError(Case::cloudKitDrainTimedOut, "",
                    "CloudKit drain timed out after " + wholeSeconds(seconds) + " seconds");
}

AgentError AgentError::cloudKitSnapshotUploadTimedOut(double seconds) {
  return AgentError(Case::cloudKitSnapshotUploadTimedOut, "",
                    "CloudKit snapshot upload timed out after " + wholeSeconds(seconds) + " seconds");
}

AgentError AgentError::unreadableSecretFile(std::string option, std::string path) {
  std::string message = "Cannot read " + option + " file: " + path;
  // The subject is the option, not the path, which stands only in the message.
  return AgentError(Case::unreadableSecretFile, std::move(option), std::move(message));
}

AgentError AgentError::cloudKitSnapshotUploadMissingRecipientDevice() {
  return AgentError(Case::cloudKitSnapshotUploadMissingRecipientDevice, "",
                    "CloudKit snapshot upload requested but no trusted phone or tablet Device record was available to "
                    "wrap the root content key");
}

AgentError AgentError::snapshotScanInProgress() {
  return AgentError(Case::snapshotScanInProgress, "", "Snapshot scan is already in progress");
}

AgentError AgentError::relayBridgeRequiresLocalOrigin() {
  return AgentError(Case::relayBridgeRequiresLocalOrigin, "",
                    "Direct relay bridge requires --enable-lan-api or --relay-bridge-local-origin-base-url");
}

AgentError AgentError::rootAuthorizationCancelled() {
  return AgentError(Case::rootAuthorizationCancelled, "", "Root authorization was cancelled");
}

AgentError AgentError::rootAuthorizationRequiresAppKit() {
  return AgentError(Case::rootAuthorizationRequiresAppKit, "",
                    "Choosing a folder interactively is done in the tray (KestrovaAgent --menu-bar); here, name "
                    "the folder with --authorize-root-path PATH");
}

AgentError AgentError::menuBarRoleUnavailable() {
  // The subject is a fixed option name here, since the case takes no argument.
  return AgentError(Case::menuBarRoleUnavailable, "--menu-bar",
                    "The menu-bar role is not available in this build yet; run without --menu-bar for the agent");
}

AgentError AgentError::lanAPITokenMissing(bool withRegistry) {
  std::string message =
      withRegistry
          ? "--lan-api-allow-bearer needs a bearer token: add --lan-api-token-file FILE (the first line of FILE is "
            "the token); 'KestrovaAgent --first-run' creates one and runs from its setup"
          : "--enable-lan-api needs a bearer token or a device registry: add --lan-api-token-file FILE (the first "
            "line of FILE is the token) or --lan-api-device-registry FILE (paired phones only); 'KestrovaAgent "
            "--first-run' creates both and runs from its setup";
  // Both texts carry the same case and subject; `withRegistry` changes only the advice given.
  return AgentError(Case::lanAPITokenMissing, "--lan-api-token-file", std::move(message));
}

AgentError AgentError::stateFolderNotWritable(std::string path, const std::string& reason) {
  std::string message =
      "Cannot write to " + path + " (" + reason + "), where the agent keeps its state: make the folder writable for "
      "this user";
  // Here the subject is the folder's path, while the system's reason goes into the message only.
  return AgentError(Case::stateFolderNotWritable, std::move(path), std::move(message));
}

std::string AgentError::wholeSeconds(double seconds) {
  // Not-a-number and the infinities are answered first, which fixes their spelling here instead of
  // leaving it to printf; a not-a-number may otherwise print with a sign.
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  // %.0f of a truncated value prints any finite double exactly, where a cast to an integer type
  // would be undefined beyond its range.
  char buffer[400];
  // Truncating first matters because %.0f rounds: 90.7 would print as "91". The largest finite
  // double has 309 digits before the point, so 400 bytes hold it with its sign and the closing
  // null.
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(seconds));
  std::string text = buffer;
  // Truncating a value such as -0.4 gives negative zero, which prints as "-0"; it is reported as
  // "0".
  return text == "-0" ? "0" : text;
}

}  // namespace kestrova
