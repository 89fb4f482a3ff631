#include "agent/runtime/AgentConfiguration.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "agent/common/AgentError.h"
#include "agent/runtime/AgentValueReaders.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

// The parts of a URL reference that the options look at. Strict RFC 3986 syntax: a character
// outside the URI alphabet (a space, a non-ASCII byte) or a broken percent escape is not a URL.
struct URLParts {
  std::string scheme;  // empty for a relative reference
  std::optional<std::string> host;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isURIChar(char c) {
  if (isAlpha(c) || isDigitChar(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::optional<URLParts> parseURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isURIChar(text[i])) return std::nullopt;
    if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return std::nullopt;
    }
  }
  const size_t fragment = text.find('#');
  if (fragment != std::string_view::npos && text.find('#', fragment + 1) != std::string_view::npos) return std::nullopt;

  URLParts parts;
  std::string_view rest = text;
  const size_t colon = text.find(':');
  const size_t firstDelimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < firstDelimiter) {
    const std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigitChar(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = std::string(scheme);
    rest = text.substr(colon + 1);
  }
  const size_t pathEnd = rest.find_first_of("?#");
  const std::string_view hierarchy = rest.substr(0, pathEnd);
  if (hierarchy.substr(0, 2) == "//") {
    const std::string_view afterSlashes = hierarchy.substr(2);
    std::string_view authority = afterSlashes.substr(0, afterSlashes.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
    } else if (const size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      port = authority.substr(portColon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), isDigitChar)) return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') return std::nullopt;
    parts.host = std::string(host);
  } else if (hierarchy.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (rest.substr(pathEnd == std::string_view::npos ? rest.size() : pathEnd).find_first_of("[]") !=
      std::string_view::npos) {
    return std::nullopt;
  }
  return parts;
}

bool isHTTPSWithHost(const URLParts& parts) {
  std::string scheme = parts.scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return scheme == "https" && parts.host && !parts.host->empty();
}

std::filesystem::path absolutePath(const std::string& value) { return std::filesystem::absolute(value); }

// One walk over the argument list. Each option handler reads its value (moving `index` onto it)
// and writes its field.
class Parser {
 public:
  Parser(AgentConfiguration& configuration, const std::vector<std::string>& arguments)
      : configuration_(configuration), arguments_(arguments) {}

  void run();

  AgentConfiguration& configuration() { return configuration_; }
  const std::string& option() const { return arguments_[optionIndex_]; }

  std::string nonEmptyValue() { return AgentValueReaders::nonEmptyValue(option(), arguments_, index_); }
  double interval() { return AgentValueReaders::interval(option(), arguments_, index_); }
  std::int64_t nonNegativeInt() { return AgentValueReaders::nonNegativeInt(option(), arguments_, index_); }
  std::uint16_t port() { return AgentValueReaders::port(option(), arguments_, index_); }
  // Any text, unchecked (an empty one too).
  const std::string& rawValue() {
    if (index_ + 1 >= arguments_.size()) throw AgentError::missingValue(option());
    return arguments_[++index_];
  }
  std::filesystem::path path() { return absolutePath(rawValue()); }
  std::filesystem::path nonEmptyPath() { return absolutePath(nonEmptyValue()); }
  DeviceID deviceID() { return DeviceID(nonEmptyValue()); }
  Bytes base64() {
    const std::string value = nonEmptyValue();
    auto bytes = Base64::decode(value);
    if (!bytes || bytes->empty()) throw AgentError::invalidValue(option(), value);
    return std::move(*bytes);
  }
  std::optional<std::string> urlText() {
    std::string value = nonEmptyValue();
    if (!parseURL(value)) return std::nullopt;
    return value;
  }
  std::string secretFromFile() {
    const std::string file = nonEmptyValue();
    return AgentValueReaders::secret(file, option(), configuration_.warnings);
  }
  void warn(std::string text) { configuration_.warnings.push_back(std::move(text)); }

 private:
  AgentConfiguration& configuration_;
  const std::vector<std::string>& arguments_;
  size_t index_ = 0;
  size_t optionIndex_ = 0;
};

using Handler = void (*)(Parser&);

// The options, each with what it reads and writes.
const std::unordered_map<std::string_view, Handler>& optionTable() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"--run", [](Parser& p) { p.configuration().mode = AgentMode::run; }},
      {"--once", [](Parser& p) { p.configuration().mode = AgentMode::once; }},
      {"--status", [](Parser& p) { p.configuration().mode = AgentMode::status; }},
      {"--authorize-root", [](Parser& p) { p.configuration().mode = AgentMode::authorizeRoot; }},
      {"--authorize-root-path",
       [](Parser& p) {
         p.configuration().mode = AgentMode::authorizeRoot;
         p.configuration().authorizeRootPath = p.nonEmptyValue();
       }},
      {"--authorize-root-initial-path",
       [](Parser& p) {
         p.configuration().mode = AgentMode::authorizeRoot;
         p.configuration().authorizeRootInitialPath = p.nonEmptyValue();
       }},
      {"--authorize-root-replace",
       [](Parser& p) {
         p.configuration().mode = AgentMode::authorizeRoot;
         p.configuration().replaceAuthorizedRoots = true;
       }},
      {"--print-mac-device-id", [](Parser& p) { p.configuration().mode = AgentMode::printMacDeviceID; }},
      {"--state-dir", [](Parser& p) { p.configuration().stateDirectory = p.path(); }},
      {"--roots-file", [](Parser& p) { p.configuration().rootsFile = p.path(); }},
      {"--provider-snapshot-dir", [](Parser& p) { p.configuration().providerSnapshotDirectory = p.path(); }},
      {"--sync-operation-queue", [](Parser& p) { p.configuration().syncOperationQueueFile = p.path(); }},
      {"--root", [](Parser& p) { p.configuration().directRoots.push_back(p.path()); }},
      {"--heartbeat-interval", [](Parser& p) { p.configuration().heartbeatInterval = p.interval(); }},
      {"--scan-interval", [](Parser& p) { p.configuration().scanInterval = p.interval(); }},
      {"--file-event-latency", [](Parser& p) { p.configuration().fileEventLatency = p.interval(); }},
      {"--file-event-debounce", [](Parser& p) { p.configuration().fileEventDebounce = p.interval(); }},
      {"--file-event-full-scan-threshold",
       [](Parser& p) { p.configuration().fileEventFullScanPathThreshold = std::max<std::int64_t>(p.nonNegativeInt(), 1); }},
      {"--journal-compaction-max-operations",
       [](Parser& p) {
         p.configuration().journalCompactionPolicy.maximumOperationCount = std::max<std::int64_t>(p.nonNegativeInt(), 1);
       }},
      {"--journal-compaction-max-bytes",
       [](Parser& p) {
         p.configuration().journalCompactionPolicy.maximumBytes = std::max<std::int64_t>(p.nonNegativeInt(), 1);
       }},
      {"--item-identity-state", [](Parser& p) { p.configuration().itemIdentityStateFile = p.path(); }},
      {"--enable-cloudkit-drain", [](Parser& p) { p.configuration().cloudKitDrainEnabled = true; }},
      {"--cloudkit-container-id", [](Parser& p) { p.configuration().cloudKitContainerIdentifier = p.nonEmptyValue(); }},
      {"--cloudkit-origin-device-id", [](Parser& p) { p.configuration().cloudKitOriginDeviceID = p.deviceID(); }},
      {"--cloudkit-drain-checkpoint", [](Parser& p) { p.configuration().cloudKitDrainCheckpointFile = p.path(); }},
      {"--cloudkit-asset-dir", [](Parser& p) { p.configuration().cloudKitAssetDirectory = p.path(); }},
      {"--cloudkit-drain-timeout", [](Parser& p) { p.configuration().cloudKitDrainTimeout = p.interval(); }},
      {"--enable-cloudkit-snapshot-upload", [](Parser& p) { p.configuration().cloudKitSnapshotUploadEnabled = true; }},
      {"--cloudkit-root-content-key-file", [](Parser& p) { p.configuration().cloudKitRootContentKeyFile = p.path(); }},
      {"--cloudkit-wrapped-root-key-file", [](Parser& p) { p.configuration().cloudKitWrappedRootKeyFile = p.path(); }},
      {"--cloudkit-recipient-device-id", [](Parser& p) { p.configuration().cloudKitRecipientDeviceID = p.deviceID(); }},
      {"--cloudkit-recipient-device-record-file",
       [](Parser& p) { p.configuration().cloudKitRecipientDeviceRecordFile = p.path(); }},
      {"--cloudkit-record-store-file",
       [](Parser& p) {
         const std::string file = p.nonEmptyValue();
         std::string store = AgentValueReaders::secret(file, p.option(), p.configuration().warnings);
         const bool isSQLite = store.starts_with("sqlite:") && store.size() > 7;
         const bool isPostgreSQL = store.starts_with("postgresql://") || store.starts_with("postgres://");
         // The path in the message, never the line: it may hold a password.
         if (!isSQLite && !isPostgreSQL) throw AgentError::invalidValue(p.option(), file);
         p.configuration().cloudKitRecordStore = std::move(store);
       }},
      {"--cloudkit-snapshot-upload-timeout",
       [](Parser& p) { p.configuration().cloudKitSnapshotUploadTimeout = p.interval(); }},
      {"--enable-lan-api", [](Parser& p) { p.configuration().lanAPIEnabled = true; }},
      {"--lan-api-host", [](Parser& p) { p.configuration().lanAPIHost = p.nonEmptyValue(); }},
      {"--lan-api-port", [](Parser& p) { p.configuration().lanAPIPort = p.port(); }},
      {"--lan-api-token",
       [](Parser& p) {
         p.configuration().lanAPIToken = p.nonEmptyValue();
         p.warn("--lan-api-token exposes the token in the process list; use --lan-api-token-file");
       }},
      {"--lan-api-token-file", [](Parser& p) { p.configuration().lanAPIToken = p.secretFromFile(); }},
      {"--lan-api-encrypted-session-id", [](Parser& p) { p.configuration().lanAPIEncryptedSessionID = p.nonEmptyValue(); }},
      {"--lan-api-mac-device-id", [](Parser& p) { p.configuration().lanAPIMacDeviceID = p.deviceID(); }},
      {"--lan-api-recipient-device-id", [](Parser& p) { p.configuration().lanAPIRecipientDeviceID = p.deviceID(); }},
      {"--lan-api-recipient-public-key-base64",
       [](Parser& p) { p.configuration().lanAPIRecipientPublicKeyRawRepresentation = p.base64(); }},
      {"--lan-api-recipient-agreement-public-key-base64",
       [](Parser& p) { p.configuration().lanAPIRecipientAgreementPublicKeyRawRepresentation = p.base64(); }},
      {"--lan-api-mac-identity-key-file", [](Parser& p) { p.configuration().lanAPIMacIdentityKeyFile = p.nonEmptyPath(); }},
      {"--lan-api-mac-private-key-base64",
       [](Parser& p) {
         p.configuration().lanAPIMacPrivateKeyRawRepresentation = p.base64();
         // A private key on the command line is as visible in the process list as a token.
         // What replaces it is the agreement key file, not the identity key file, which holds the
         // signing key.
         p.warn("--lan-api-mac-private-key-base64 exposes the private key in the process list; leave it out "
                "and the agent keeps its agreement key in lan-api-mac-agreement.json in the state folder");
       }},
      {"--lan-api-device-registry", [](Parser& p) { p.configuration().lanAPIDeviceRegistryFile = p.path(); }},
      {"--lan-api-allow-bearer", [](Parser& p) { p.configuration().lanAPIAllowBearer = true; }},
      {"--lan-api-public-endpoint",
       [](Parser& p) {
         std::string value = p.nonEmptyValue();
         const auto parts = parseURL(value);
         if (!parts || !isHTTPSWithHost(*parts)) throw AgentError::invalidValue(p.option(), value);
         p.configuration().lanAPIPublicEndpoints.push_back(std::move(value));
       }},
      {"--upnp-port-mapping", [](Parser& p) { p.configuration().upnpPortMappingEnabled = true; }},
      {"--upnp-external-port", [](Parser& p) { p.configuration().upnpExternalPort = p.port(); }},
      {"--lan-api-require-encrypted-transport",
       [](Parser& p) { p.configuration().lanAPIRequiresEncryptedTransport = true; }},
      {"--lan-api-origin-read-timeout", [](Parser& p) { p.configuration().lanAPIOriginReadTimeout = p.interval(); }},
      {"--lan-api-https-port", [](Parser& p) { p.configuration().lanAPIHTTPSPort = p.port(); }},
      {"--lan-api-tls-identity-p12", [](Parser& p) { p.configuration().lanAPITLSIdentityPKCS12File = p.path(); }},
      {"--lan-api-tls-identity-password",
       [](Parser& p) {
         p.configuration().lanAPITLSIdentityPassword = p.rawValue();
         p.warn("--lan-api-tls-identity-password exposes the password in the process list; use "
                "--lan-api-tls-identity-password-file");
       }},
      {"--lan-api-tls-identity-password-file",
       [](Parser& p) { p.configuration().lanAPITLSIdentityPassword = p.secretFromFile(); }},
      {"--lan-api-tls-certificate-sha256",
       [](Parser& p) { p.configuration().lanAPITLSCertificateSHA256 = p.nonEmptyValue(); }},
      {"--provider-snapshot-lazy-content",
       [](Parser& p) { p.configuration().providerSnapshotMaterializeContentOverride = false; }},
      {"--provider-snapshot-materialize-content",
       [](Parser& p) { p.configuration().providerSnapshotMaterializeContentOverride = true; }},
      {"--provider-snapshot-max-depth", [](Parser& p) { p.configuration().providerSnapshotMaxDepth = p.nonNegativeInt(); }},
      {"--disable-lazy-index", [](Parser& p) { p.configuration().lazyIndexEnabled = false; }},
      {"--enable-lazy-index", [](Parser& p) { p.configuration().lazyIndexEnabled = true; }},
      {"--index-exclude", [](Parser& p) { p.configuration().indexExcludedNames.push_back(p.nonEmptyValue()); }},
      {"--index-allow", [](Parser& p) { p.configuration().indexAllowedNames.push_back(p.nonEmptyValue()); }},
      {"--disable-file-events", [](Parser& p) { p.configuration().fileEventsEnabled = false; }},
      {"--defer-initial-scan", [](Parser& p) { p.configuration().deferInitialScan = true; }},
      {"--disk-low-threshold-mb",
       [](Parser& p) {
         // Megabytes beyond what int64 bytes can hold are clamped rather than overflowing.
         constexpr std::int64_t kMegabyte = 1048576;
         const std::int64_t megabytes = p.nonNegativeInt();
         p.configuration().diskLowThresholdBytes = megabytes > std::numeric_limits<std::int64_t>::max() / kMegabyte
                                                       ? std::numeric_limits<std::int64_t>::max()
                                                       : megabytes * kMegabyte;
       }},
      {"--prevent-idle-sleep", [](Parser& p) { p.configuration().preventIdleSleep = true; }},
      {"--allow-idle-sleep", [](Parser& p) { p.configuration().preventIdleSleep = false; }},
      {"--enable-relay-bridge", [](Parser& p) { p.configuration().relayBridgeEnabled = true; }},
      {"--relay-bridge-base-url", [](Parser& p) { p.configuration().relayBridgeBaseURL = p.urlText(); }},
      {"--relay-bridge-tunnel-id", [](Parser& p) { p.configuration().relayBridgeTunnelID = p.nonEmptyValue(); }},
      {"--relay-bridge-target-device-id", [](Parser& p) { p.configuration().relayBridgeTargetDeviceID = p.deviceID(); }},
      {"--relay-bridge-token",
       [](Parser& p) {
         p.configuration().relayBridgeToken = p.nonEmptyValue();
         p.warn("--relay-bridge-token exposes the token in the process list and is never renewed; use "
                "--relay-bridge-token-file");
       }},
      {"--relay-bridge-token-file", [](Parser& p) { p.configuration().relayBridgeTokenFile = p.nonEmptyPath(); }},
      {"--relay-enroll-token-file", [](Parser& p) { p.configuration().relayEnrollTokenFile = p.nonEmptyPath(); }},
      {"--relay-bridge-local-origin-base-url",
       [](Parser& p) { p.configuration().relayBridgeLocalOriginBaseURL = p.urlText(); }},
      {"--relay-bridge-poll-interval", [](Parser& p) { p.configuration().relayBridgePollInterval = p.interval(); }},
      {"--relay-bridge-request-timeout", [](Parser& p) { p.configuration().relayBridgeRequestTimeout = p.interval(); }},
      {"--relay-transport",
       [](Parser& p) {
         std::string value = p.nonEmptyValue();
         if (value != "longpoll" && value != "websocket") throw AgentError::invalidValue(p.option(), value);
         p.configuration().relayTransport = std::move(value);
       }},
  };
  return table;
}

void Parser::run() {
  const auto& table = optionTable();
  for (index_ = 0; index_ < arguments_.size(); ++index_) {
    optionIndex_ = index_;
    const auto handler = table.find(arguments_[index_]);
    if (handler == table.end()) throw AgentError::invalidArgument(arguments_[index_]);
    handler->second(*this);
  }
}

}  // namespace

AgentConfiguration::AgentConfiguration(const Defaults& defaults)
    : stateDirectory(defaults.supportFolder / "Agent"),
      rootsFile(defaults.supportFolder / "roots.json"),
      cloudKitOriginDeviceID(defaults.originDeviceID) {}

AgentConfiguration AgentConfiguration::parse(const std::vector<std::string>& arguments, const Defaults& defaults) {
  AgentConfiguration configuration(defaults);
  Parser(configuration, arguments).run();
  return configuration;
}

std::filesystem::path AgentConfiguration::providerSnapshotDirectoryOrDefault() const {
  return providerSnapshotDirectory.value_or(stateDirectory / "ProviderSnapshot");
}

std::filesystem::path AgentConfiguration::syncOperationQueueFileOrDefault() const {
  return syncOperationQueueFile.value_or(stateDirectory / "sync-operations.jsonl");
}

std::filesystem::path AgentConfiguration::itemIdentityStateFileOrDefault() const {
  return itemIdentityStateFile.value_or(stateDirectory / "item-identities.json");
}

std::filesystem::path AgentConfiguration::cloudKitDrainCheckpointFileOrDefault() const {
  return cloudKitDrainCheckpointFile.value_or(stateDirectory / "cloudkit-drain-checkpoint.json");
}

}  // namespace kestrova
