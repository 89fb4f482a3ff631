/*
 * Composes the command lines the agent is started with and holds the small file steps that the
 * rest of the setup builds on. One list comes from the paths and options, a relay block is made to
 * be appended to it, and a third list is recovered from an older property list instead. The
 * functions keep no state between calls. Readers turn a failure into an absent value so that the
 * caller can fall back, whereas writing lets its exception out and so ends the setup step.
 */
#include "agent/setup/AgentSetup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "agent/common/TextLines.h"
#include "platform/unicode/UnicodeText.h"
#include "agent/setup/XmlPropertyList.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace {

// Adds the slash only where it is missing, so "/a/Agent" becomes "/a/Agent/" and "/a/Agent/"
// stays. An empty path would come out as "/", the root folder.
std::string folderText(const std::filesystem::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Creates `folder` and each missing ancestor with mode 0700; existing folders stay as they are.
void createPrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat info {};
  // stat follows links, so a link to a folder counts as one. If stat fails for whatever reason,
  // creation is tried and mkdir's own error is reported.
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "cannot create folder", folder);
    return;
  }
  // Parents come first because mkdir makes a single level: with only /a present, /a/b/c needs b,
  // then c. The root is its own parent, which the comparison uses to end the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder) createPrivateFolders(folder.parent_path());
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create folder", folder);
}

}  // namespace

// The token and the bundle's password are handed over as file paths, so neither secret shows in
// the process's argument list.
std::vector<std::string> AgentSetup::arguments(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                               const std::string& macDeviceID, const std::string& pin) {
  std::vector<std::string> list = {
      "--run",
      "--state-dir", folderText(paths.support / "Agent"),
      "--roots-file", (paths.support / "roots.json").string(),
      "--scan-interval", "3600",
      "--enable-lan-api",
      "--lan-api-host", "0.0.0.0",
      "--lan-api-port", std::to_string(options.httpPort),
      "--lan-api-token-file", (paths.support / "lan-api-token").string(),
      "--lan-api-origin-read-timeout", "5",
      "--provider-snapshot-lazy-content",
      "--disk-low-threshold-mb", "2048",
      "--lan-api-device-registry", (paths.support / "paired-devices.json").string(),
      "--lan-api-mac-device-id", macDeviceID,
      "--lan-api-https-port", std::to_string(options.httpsPort),
      "--lan-api-tls-identity-p12", paths.p12File().string(),
      "--lan-api-tls-identity-password-file", paths.p12PasswordFile().string(),
      "--lan-api-tls-certificate-sha256", pin,
  };
  // Presence is tested, not the value, so a depth of 0 is passed on too.
  if (options.maxDepth) {
    list.push_back("--provider-snapshot-max-depth");
    list.push_back(std::to_string(*options.maxDepth));
  }
  list.push_back(options.preventIdleSleep ? "--prevent-idle-sleep" : "--allow-idle-sleep");
  if (options.upnp) list.push_back("--upnp-port-mapping");
  for (const auto& endpoint : options.publicEndpoints) {
    list.push_back("--lan-api-public-endpoint");
    list.push_back(endpoint);
  }
  return list;
}

std::vector<std::string> AgentSetup::relayArguments(const AgentSetupPaths& paths, const std::string& relayBaseURL,
                                                    const std::string& tunnelID, const std::string& macDeviceID) {
  // The first element is also the marker by which ensure sees that the block is present; without
  // it, a later run could append the block again.
  return {
      "--enable-relay-bridge",
      "--relay-transport", "websocket",
      "--relay-bridge-base-url", relayBaseURL,
      "--relay-bridge-tunnel-id", tunnelID,
      "--relay-bridge-target-device-id", macDeviceID,
      "--relay-bridge-token-file", paths.relayBridgeTokenFile().string(),
      "--relay-enroll-token-file", paths.relayEnrollTokenFile().string(),
  };
}

std::optional<std::vector<std::string>> AgentSetup::legacyArguments(const std::filesystem::path& plist) {
  std::optional<std::string> contents;
  try {
    contents = WholeFile::read(plist);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto root = XmlPropertyList::parse(*contents);
  if (!root || root->kind != XmlPropertyList::Kind::dictionary) return std::nullopt;
  const XmlPropertyList* program = root->find("ProgramArguments");
  if (program == nullptr || program->kind != XmlPropertyList::Kind::array || program->elements.size() < 2) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  for (const auto& element : program->elements) {
    // One element of another type rejects the whole list, since skipping it could part a switch
    // from its value.
    if (element.kind != XmlPropertyList::Kind::string) return std::nullopt;
    arguments.push_back(element.text);
  }
  if (std::find(arguments.begin(), arguments.end(), "--run") == arguments.end()) return std::nullopt;
  // Taking such a line over would store the key in agent-config.json; a fresh setup is made instead.
  if (std::find(arguments.begin(), arguments.end(), "--lan-api-mac-private-key-base64") != arguments.end()) {
    return std::nullopt;
  }
  // The first element is the program path: {"/x/agent", "--run"} becomes {"--run"}.
  arguments.erase(arguments.begin());
  return arguments;
}

void AgentSetup::writePrivate(std::string_view bytes, const std::filesystem::path& destination) {
  if (destination.has_parent_path()) createPrivateFolders(destination.parent_path());
  AtomicFile::write(destination, bytes, {.mode = 0600});
}

std::optional<std::string> AgentSetup::readFirstLine(const std::filesystem::path& file) {
  std::string contents;
  try {
    contents = WholeFile::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!UnicodeText::isWellFormedUtf8(contents)) return std::nullopt;
  const auto lines = TextLines::nonEmptyLines(contents);
  if (lines.empty()) return std::nullopt;
  // A first line of blanks makes the result absent even when text follows; ensureMacDeviceID skips
  // such lines instead.
  const std::string_view first = TextLines::trimBlanks(lines.front());
  if (first.empty()) return std::nullopt;
  // The view points into contents, which ends with this call, so the text is copied out.
  return std::string(first);
}

std::string AgentSetup::randomHex(std::size_t count) { return Hex::encode(SecureRandom::bytes(count)); }

}  // namespace kestrova
