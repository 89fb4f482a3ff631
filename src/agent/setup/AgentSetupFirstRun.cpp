/*
 * Brings the agent's stored files to the point where its service can start, all under one lock.
 * The order matters: the device identifier and certificate pin must exist before a fresh argument
 * list can be built from them, and the run configuration is written last, after the steps before
 * it have succeeded. Usable files are kept, so a repeated call mostly reads. A failed relay
 * enrolment only leaves the relay block out, and a later call can still add it.
 */
#include <sys/stat.h>

#include <algorithm>

#include "agent/common/TextLines.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupLock.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

constexpr const char* kRelaySwitch = "--enable-relay-bridge";
constexpr const char* kMigratedSource = "migrated-launch-agent";

// Compares whole elements, so a longer text that merely begins with the switch does not match.
bool contains(const std::vector<std::string>& arguments, std::string_view element) {
  return std::find(arguments.begin(), arguments.end(), element) != arguments.end();
}

// roots.json with no roots, in the form the roots file is written in.
std::string emptyRootsDocument() {
  JsonFormat format;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = false;
  return JsonWriter::write(JsonObjectBuilder(format).add("roots", std::vector<std::string>{}).build(), format);
}

// A configuration that can be used as it stands; anything else is replaced.
std::optional<AgentRunConfig> usableConfig(const std::filesystem::path& file) {
  try {
    AgentRunConfig config = AgentRunConfig::read(file);
    // The current and older versions pass; a newer one is treated like a missing file, so ensure
    // overwrites it.
    if (config.version > AgentRunConfig::kCurrentVersion) return std::nullopt;
    return config;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AgentSetupResult stored(AgentRunConfig config, const std::string& macDeviceID, const std::string& pin,
                        bool changed) {
  AgentSetupResult result;
  // Both flags are read from the configuration before it is moved into the result below;
  // afterwards its contents could no longer be relied on.
  result.migratedFromLaunchAgent = config.source == kMigratedSource;
  result.relayConfigured = contains(config.arguments, kRelaySwitch);
  result.config = std::move(config);
  result.macDeviceID = macDeviceID;
  result.certificatePin = pin;
  result.configChanged = changed;
  return result;
}

}  // namespace

AgentSetupResult AgentSetup::ensure(const AgentSetupPaths& paths, const AgentSetupOptions& options,
                                    const std::filesystem::path& openssl, const RelayEnroller& enroller,
                                    CommandRunner& runner, const Clock& clock) {
  // Before any write: a setup that waited here finds what the other one made whole, and keeps it.
  const AgentSetupLock lock = AgentSetupLock::take(paths.support);
  for (const auto& folder : {paths.support, paths.support / "Agent", paths.support / "TLS", paths.logs}) {
    FolderMaker::createWithParents(folder, 0700);
  }
  ::chmod(paths.support.c_str(), 0700);

  const auto rootsFile = paths.support / "roots.json";
  std::error_code ignored;
  // An error while checking counts as missing, so the write is tried and its exception names the
  // trouble. The contents of an existing file are not examined.
  if (!std::filesystem::exists(rootsFile, ignored)) writePrivate(emptyRootsDocument(), rootsFile);

  const auto tokenFile = paths.support / "lan-api-token";
  if (!readFirstLine(tokenFile)) writePrivate(randomHex(32) + "\n", tokenFile);

  const std::string macDeviceID = ensureMacDeviceID(paths);
  const std::string pin = ensureTLSIdentity(paths, openssl, runner);

  const auto configFile = paths.support / "agent-config.json";
  // The placeholder of earlier setups, or a relay the token would reach in clear, is no relay: no
  // enrolment, so not even a name lookup goes out for it.
  const std::optional<std::string> relayBaseURL = AgentSetupOptions::usableRelayBaseURL(options.relayBaseURL);
  // Enrolment runs only when this is called, so a configuration that is kept as it stands or
  // migrated causes no request. The final nullopt says that no stored tunnel is known to be
  // revoked.
  const auto enrolledTunnel = [&]() -> std::optional<std::string> {
    if (!relayBaseURL) return std::nullopt;
    return ensureRelayEnrollment(paths, *relayBaseURL, macDeviceID, enroller, clock.now(), std::nullopt);
  };

  if (auto config = usableConfig(configFile)) {
    if (contains(config->arguments, kRelaySwitch) || config->source == kMigratedSource || !relayBaseURL) {
      return stored(std::move(*config), macDeviceID, pin, false);
    }
    const auto tunnelID = enrolledTunnel();
    // The file stays without the relay switch, so the next call gets here again and retries.
    if (!tunnelID) return stored(std::move(*config), macDeviceID, pin, false);
    const auto relay = relayArguments(paths, *relayBaseURL, *tunnelID, macDeviceID);
    config->arguments.insert(config->arguments.end(), relay.begin(), relay.end());
    config->write(configFile);
    return stored(std::move(*config), macDeviceID, pin, true);
  }

  AgentRunConfig config;
  config.version = AgentRunConfig::kCurrentVersion;
  // Arguments taken over are used unchanged: the options passed to this call have no effect on
  // them.
  if (auto legacy = legacyArguments(paths.legacyLaunchAgentPlist())) {
    config.arguments = std::move(*legacy);
    config.source = kMigratedSource;
  } else {
    config.arguments = arguments(paths, options, macDeviceID, pin);
    config.source = "setup";
    // relayBaseURL holds a value inside this block, because enrolledTunnel returns nothing without
    // one.
    if (const auto tunnelID = enrolledTunnel()) {
      const auto relay = relayArguments(paths, *relayBaseURL, *tunnelID, macDeviceID);
      config.arguments.insert(config.arguments.end(), relay.begin(), relay.end());
    }
  }
  config.write(configFile);
  // Reporting a change is what lets AgentService::install know that a running service needs a
  // restart.
  return stored(std::move(config), macDeviceID, pin, true);
}

std::string AgentSetup::ensureMacDeviceID(const AgentSetupPaths& paths) {
  const auto file = paths.support / "mac-device-id";
  try {
    const std::string contents = WholeFile::read(file);
    // Blanks and line breaks go at both ends only; a break between two lines stays in the value.
    std::vector<std::string_view> lines;
    // Caught just below, so text that is not UTF-8 leads to a new identifier just as an unreadable
    // file does.
    if (!UnicodeText::isWellFormedUtf8(contents)) throw std::runtime_error("not UTF-8");
    for (const auto line : TextLines::nonEmptyLines(contents)) {
      if (!TextLines::trimBlanks(line).empty()) lines.push_back(TextLines::trimBlanks(line));
    }
    // The views all point into contents, so a single string can span from the start of the first
    // kept line to the end of the last: "\n mac-1 \n" gives "mac-1".
    if (!lines.empty()) return std::string(lines.front().data(), lines.back().data() + lines.back().size());
  } catch (const std::exception&) {
    // Unreadable: a new identifier follows.
  }
  std::string identifier = "mac-" + randomHex(12);
  // Stored before it is returned: if writing fails, the caller never uses an identifier that the
  // next run would not find.
  writePrivate(identifier + "\n", file);
  return identifier;
}

}  // namespace kestrova
