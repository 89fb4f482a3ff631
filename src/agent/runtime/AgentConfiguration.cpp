/*
 * Turns the agent's argument list into an AgentConfiguration and builds the command-line help from
 * the same option table. parse() starts from the defaults, then a Parser walks the arguments:
 * findOption() looks up the option name, and the handler in that table row reads its value through
 * the Parser and writes the field. The Parser's position in the list is the state these steps
 * share, because reading a value moves it and the walk goes on from there. The placeholder relay
 * check runs after the walk, so the order of the relay options does not affect it. Paths that
 * depend on the state folder are worked out on request by the OrDefault methods.
 */
#include "agent/runtime/AgentConfiguration.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/common/AgentError.h"
#include "agent/runtime/AgentValueReaders.h"
#include "agent/setup/AgentSetupOptions.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

// The parts of a URL reference that the options look at. Strict RFC 3986 syntax: a character
// outside the URI alphabet (a space, a non-ASCII byte) or a broken percent escape is not a URL.
struct URLParts {
  std::string scheme;  // empty for a relative reference
  std::optional<std::string> host;
};

// Plain range checks rather than <cctype>, so the result does not depend on the locale and a
// negative char (a non-ASCII byte) is simply refused.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isURIChar(char c) {
  if (isAlpha(c) || isDigitChar(c)) return true;
  // '%' passes here on its own; parseURL() checks the two hex digits after it. The view leaves out
  // the literal's terminating zero, so a zero byte inside the text is refused.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Checks the characters first, then cuts the text into scheme, authority and the rest by searching
// for delimiters. Nothing is decoded or normalised: the parts come back spelled as in the input.
// An empty text gives nullopt, while a relative reference such as "a/b" is accepted with an empty
// scheme and no host.
std::optional<URLParts> parseURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isURIChar(text[i])) return std::nullopt;
    // The length test comes first so that the two lookups stay inside the text. For "%4" at index
    // 0, 0 + 2 >= 2 refuses it; for "%41", 2 >= 3 is false and both digits are examined.
    if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return std::nullopt;
    }
  }
  const size_t fragment = text.find('#');
  // A fragment runs to the end of the text and cannot hold another '#', so "a#b#c" is refused.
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
  // The query and fragment are cut off first, so a "//", '@' or ':' inside them cannot be mistaken
  // for part of the authority.
  const size_t pathEnd = rest.find_first_of("?#");
  const std::string_view hierarchy = rest.substr(0, pathEnd);
  if (hierarchy.substr(0, 2) == "//") {
    const std::string_view afterSlashes = hierarchy.substr(2);
    std::string_view authority = afterSlashes.substr(0, afterSlashes.find('/'));
    // User info has to go before the port is looked for, because it may contain a colon itself:
    // "u:p@h:1" becomes "h:1", which then splits into host "h" and port "1".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed address contains colons, so the port is looked for only after the closing
    // bracket. "[::1]:443" gives host "[::1]" and port "443"; in "[::1]x" the text after the
    // bracket does not start with ':' and the URL is refused.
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
    // Syntax only: "h:80a" is refused, while "h:" passes because all_of() is true for an empty
    // range. The number itself is not converted or compared with a limit.
    if (!std::all_of(port.begin(), port.end(), isDigitChar)) return std::nullopt;
    // Refuses brackets in a host that does not begin with one, such as "a[b]". A match in the
    // search means the host has at least one character, so front() is defined.
    if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') return std::nullopt;
    // Copied out of the view, so the result does not depend on the lifetime of the text passed in.
    parts.host = std::string(host);
  } else if (hierarchy.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  // substr() throws for a position beyond the end, so npos is replaced by the size, which gives an
  // empty view when there is neither a query nor a fragment.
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

// Joins a relative value to the current directory at the time of parsing, so a later change of
// directory does not move the path. The file or folder need not exist.
std::filesystem::path absolutePath(const std::string& value) { return std::filesystem::absolute(value); }

// One walk over the argument list. Each option handler reads its value (moving `index` onto it)
// and writes its field.
class Parser {
 public:
  // Both references are kept, not copied, so the configuration and the argument list must outlive
  // the Parser, and the list must not change during the walk.
  Parser(AgentConfiguration& configuration, const std::vector<std::string>& arguments)
      : configuration_(configuration), arguments_(arguments) {}

  void run();

  AgentConfiguration& configuration() { return configuration_; }
  // Uses the saved position instead of index_, so error messages still name the option after a
  // reader has moved index_ onto its value.
  const std::string& option() const { return arguments_[optionIndex_]; }

  std::string nonEmptyValue() { return AgentValueReaders::nonEmptyValue(option(), arguments_, index_); }
  double interval() { return AgentValueReaders::interval(option(), arguments_, index_); }
  std::int64_t nonNegativeInt() { return AgentValueReaders::nonNegativeInt(option(), arguments_, index_); }
  std::uint16_t port() { return AgentValueReaders::port(option(), arguments_, index_); }
  // Any text, unchecked (an empty one too).
  const std::string& rawValue() {
    // Checked before moving, so index_ stays on the option when its value is missing. There is no
    // test for a leading "--": in "--state-dir --once" the text "--once" becomes the folder and
    // the mode is left alone.
    if (index_ + 1 >= arguments_.size()) throw AgentError::missingValue(option());
    return arguments_[++index_];
  }
  // Takes the value unchecked, unlike nonEmptyPath(), which goes through the reader that refuses
  // an empty text. Which of the two a table row uses decides whether an empty argument is an
  // error.
  std::filesystem::path path() { return absolutePath(rawValue()); }
  std::filesystem::path nonEmptyPath() { return absolutePath(nonEmptyValue()); }
  DeviceID deviceID() { return DeviceID(nonEmptyValue()); }
  Bytes base64() {
    const std::string value = nonEmptyValue();
    auto bytes = Base64::decode(value);
    // Malformed text and text that decodes to no bytes are both errors, so a key field that is set
    // holds at least one byte. The optional is tested first because bytes->empty() needs a value.
    // The length a particular key needs is not checked here.
    if (!bytes || bytes->empty()) throw AgentError::invalidValue(option(), value);
    return std::move(*bytes);
  }
  // Text that is not a URL is no error here: the handler assigns nullopt to its field. A later
  // unreadable value therefore also clears a good one given earlier. "--lan-api-public-endpoint"
  // is stricter and throws.
  std::optional<std::string> urlText() {
    std::string value = nonEmptyValue();
    if (!parseURL(value)) return std::nullopt;
    return value;
  }
  // The argument names the file and the secret is read from it during parsing. The warnings list
  // is passed along so that the reader can add to it without stopping the parse. index_ is left on
  // the file name, which the token file handler relies on.
  std::string secretFromFile() {
    const std::string file = nonEmptyValue();
    return AgentValueReaders::secret(file, option(), configuration_.warnings);
  }
  // The value the last reader took.
  const std::string& currentValue() const { return arguments_[index_]; }
  void warn(std::string text) { configuration_.warnings.push_back(std::move(text)); }

 private:
  AgentConfiguration& configuration_;
  const std::vector<std::string>& arguments_;
  // The argument last taken: the option itself until a reader moves on to its value.
  size_t index_ = 0;
  // Where the option being handled stands; set by run() before the handler is called.
  size_t optionIndex_ = 0;
};

// One option of the command line: how the help shows it and what it writes. Every option lives in
// this one table, so the parser and the help text cannot drift apart.
struct Option {
  // The views point at string literals, which live as long as the program. A row built from a
  // temporary string would leave them dangling, here and in the keys of findOption()'s map.
  std::string_view name;
  std::string_view valueName;     // empty for a flag
  std::string_view defaultValue;  // empty when there is none worth showing
  std::string_view help;
  // A plain function pointer, so the handlers cannot capture anything; all they need comes through
  // the Parser.
  void (*apply)(Parser&);
};

// In the order the help lists them.
const std::vector<Option>& options() {
  // Built on the first call and not changed afterwards, which findOption() depends on because it
  // keeps pointers to the rows. The default texts are for display only: the real defaults are the
  // member initialisers in the header, the constructor and the OrDefault methods, so a changed
  // default must be changed in both places.
  static const std::vector<Option> table = {
      {"--run", "", "", "serve in the foreground until stopped (the default mode)",
       [](Parser& p) { p.configuration().mode = AgentMode::run; }},
      {"--once", "", "", "run one full scan, write status.json, print a summary line and exit",
       [](Parser& p) { p.configuration().mode = AgentMode::once; }},
      {"--status", "", "", "print status.json of the state folder and exit",
       [](Parser& p) { p.configuration().mode = AgentMode::status; }},
      {"--authorize-root", "", "", "add a served folder to the roots file and exit (with --authorize-root-path)",
       [](Parser& p) { p.configuration().mode = AgentMode::authorizeRoot; }},
      {"--authorize-root-path", "DIR", "", "the folder --authorize-root adds",
       [](Parser& p) {
         // Giving the path selects the mode as well, so "--authorize-root" need not be given with
         // it. Mode is an ordinary field where the last writer wins: a later "--once" changes the
         // mode back but leaves the path set.
         p.configuration().mode = AgentMode::authorizeRoot;
         // Kept as typed text, not made absolute like the path options that go through path().
         p.configuration().authorizeRootPath = p.nonEmptyValue();
       }},
      {"--authorize-root-initial-path", "DIR", "", "where a folder picker would start; kept for the tray role",
       [](Parser& p) {
         p.configuration().mode = AgentMode::authorizeRoot;
         p.configuration().authorizeRootInitialPath = p.nonEmptyValue();
       }},
      {"--authorize-root-replace", "", "", "replace the served folders instead of adding one",
       [](Parser& p) {
         p.configuration().mode = AgentMode::authorizeRoot;
         p.configuration().replaceAuthorizedRoots = true;
       }},
      {"--print-mac-device-id", "", "", "print this computer's device identifier and exit",
       [](Parser& p) { p.configuration().mode = AgentMode::printMacDeviceID; }},
      {"--state-dir", "DIR", "<support folder>/Agent", "the agent's state folder",
       [](Parser& p) { p.configuration().stateDirectory = p.path(); }},
      {"--roots-file", "FILE", "<support folder>/roots.json", "the file listing the served folders",
       [](Parser& p) { p.configuration().rootsFile = p.path(); }},
      {"--provider-snapshot-dir", "DIR", "<state folder>/ProviderSnapshot", "where the provider snapshot is written",
       [](Parser& p) { p.configuration().providerSnapshotDirectory = p.path(); }},
      {"--sync-operation-queue", "FILE", "<state folder>/sync-operations.jsonl", "the operation journal",
       [](Parser& p) { p.configuration().syncOperationQueueFile = p.path(); }},
      {"--root", "DIR", "", "serve this folder too, without recording it (repeatable)",
       [](Parser& p) { p.configuration().directRoots.push_back(p.path()); }},
      {"--heartbeat-interval", "SECONDS", "15", "longest wait between two ticks",
       [](Parser& p) { p.configuration().heartbeatInterval = p.interval(); }},
      {"--scan-interval", "SECONDS", "3600", "time between two full scans",
       [](Parser& p) { p.configuration().scanInterval = p.interval(); }},
      {"--file-event-latency", "SECONDS", "0.5", "how long file events are gathered before they are handed on",
       [](Parser& p) { p.configuration().fileEventLatency = p.interval(); }},
      {"--file-event-debounce", "SECONDS", "2", "quiet time after file events before a scan",
       [](Parser& p) { p.configuration().fileEventDebounce = p.interval(); }},
      {"--file-event-full-scan-threshold", "N", "512", "more changed paths than this make the scan a full one",
       [](Parser& p) { p.configuration().fileEventFullScanPathThreshold = std::max<std::int64_t>(p.nonNegativeInt(), 1); }},
      {"--journal-compaction-max-operations", "N", "5000", "compact the operation journal beyond this many operations",
       [](Parser& p) {
         // Zero is raised to 1, so the limit stays positive; 0 does not mean "no limit". The byte
         // limit below and the full scan threshold above follow the same rule.
         p.configuration().journalCompactionPolicy.maximumOperationCount = std::max<std::int64_t>(p.nonNegativeInt(), 1);
       }},
      {"--journal-compaction-max-bytes", "BYTES", "8388608", "compact the operation journal beyond this size",
       [](Parser& p) {
         p.configuration().journalCompactionPolicy.maximumBytes = std::max<std::int64_t>(p.nonNegativeInt(), 1);
       }},
      {"--item-identity-state", "FILE", "<state folder>/item-identities.json", "the item identity file",
       [](Parser& p) { p.configuration().itemIdentityStateFile = p.path(); }},
      {"--enable-cloudkit-drain", "", "", "drain the operation journal to the cloud record store",
       [](Parser& p) { p.configuration().cloudKitDrainEnabled = true; }},
      {"--cloudkit-container-id", "ID", "iCloud.com.norrit.tovrel", "the cloud container identifier",
       [](Parser& p) { p.configuration().cloudKitContainerIdentifier = p.nonEmptyValue(); }},
      {"--cloudkit-origin-device-id", "ID", "mac-agent-<host name>", "the device identifier the cloud records carry",
       [](Parser& p) { p.configuration().cloudKitOriginDeviceID = p.deviceID(); }},
      {"--cloudkit-drain-checkpoint", "FILE", "<state folder>/cloudkit-drain-checkpoint.json", "the drain checkpoint",
       [](Parser& p) { p.configuration().cloudKitDrainCheckpointFile = p.path(); }},
      {"--cloudkit-asset-dir", "DIR", "", "where cloud assets are staged",
       [](Parser& p) { p.configuration().cloudKitAssetDirectory = p.path(); }},
      {"--cloudkit-drain-timeout", "SECONDS", "30", "time limit of one drain",
       [](Parser& p) { p.configuration().cloudKitDrainTimeout = p.interval(); }},
      {"--enable-cloudkit-snapshot-upload", "", "", "upload each snapshot to the cloud record store",
       [](Parser& p) { p.configuration().cloudKitSnapshotUploadEnabled = true; }},
      {"--cloudkit-root-content-key-file", "FILE", "", "the key that seals uploaded contents",
       [](Parser& p) { p.configuration().cloudKitRootContentKeyFile = p.path(); }},
      {"--cloudkit-wrapped-root-key-file", "FILE", "", "that key wrapped for the recipient device",
       [](Parser& p) { p.configuration().cloudKitWrappedRootKeyFile = p.path(); }},
      {"--cloudkit-recipient-device-id", "ID", "", "the device the wrapped key is for",
       [](Parser& p) { p.configuration().cloudKitRecipientDeviceID = p.deviceID(); }},
      {"--cloudkit-recipient-device-record-file", "FILE", "", "that device's record",
       [](Parser& p) { p.configuration().cloudKitRecipientDeviceRecordFile = p.path(); }},
      {"--cloudkit-record-store-file", "FILE", "<state folder>/cloudkit-records.sqlite", "file whose first line names the record store: sqlite:PATH or a postgresql:// URI",
       [](Parser& p) {
         // The file name is held in a variable of its own because the error below must name the
         // file, not its contents.
         const std::string file = p.nonEmptyValue();
         std::string store = AgentValueReaders::secret(file, p.option(), p.configuration().warnings);
         // The prefix "sqlite:" has 7 characters, so the size test asks for at least one character
         // of path: "sqlite:" alone is refused and "sqlite:a" is accepted.
         const bool isSQLite = store.starts_with("sqlite:") && store.size() > 7;
         // Both spellings of the scheme are accepted. Only the prefix is compared; the rest of the
         // URI is passed on unexamined.
         const bool isPostgreSQL = store.starts_with("postgresql://") || store.starts_with("postgres://");
         // The path in the message, never the line: it may hold a password.
         if (!isSQLite && !isPostgreSQL) throw AgentError::invalidValue(p.option(), file);
         p.configuration().cloudKitRecordStore = std::move(store);
       }},
      {"--cloudkit-snapshot-upload-timeout", "SECONDS", "30", "time limit of one snapshot upload",
       [](Parser& p) { p.configuration().cloudKitSnapshotUploadTimeout = p.interval(); }},
      {"--enable-lan-api", "", "", "serve the LAN HTTP/HTTPS API",
       [](Parser& p) { p.configuration().lanAPIEnabled = true; }},
      {"--lan-api-host", "ADDRESS", "0.0.0.0", "address the LAN API listens on",
       [](Parser& p) { p.configuration().lanAPIHost = p.nonEmptyValue(); }},
      {"--lan-api-port", "PORT", "8765", "plain-HTTP port of the LAN API",
       [](Parser& p) { p.configuration().lanAPIPort = p.port(); }},
      {"--lan-api-token", "TOKEN", "", "bearer token (visible in the process list; prefer --lan-api-token-file)",
       [](Parser& p) {
         p.configuration().lanAPIToken = p.nonEmptyValue();
         // Drops the file recorded by an earlier "--lan-api-token-file"; otherwise the
         // configuration would name a file the token did not come from.
         p.configuration().lanAPITokenFile.reset();
         p.warn("--lan-api-token exposes the token in the process list; use --lan-api-token-file");
       }},
      {"--lan-api-token-file", "FILE", "", "file whose first line is the bearer token",
       [](Parser& p) {
         p.configuration().lanAPIToken = p.secretFromFile();
         // Must follow secretFromFile(), which moves the position onto the file name. With
         // "--lan-api-token-file t.txt", currentValue() would still return the option name before
         // that call and returns "t.txt" after it.
         p.configuration().lanAPITokenFile = absolutePath(p.currentValue());
       }},
      {"--lan-api-encrypted-session-id", "ID", "", "transport session of the configured phone",
       [](Parser& p) { p.configuration().lanAPIEncryptedSessionID = p.nonEmptyValue(); }},
      {"--lan-api-mac-device-id", "ID", "", "this computer's device identifier in pairing and sealed answers",
       [](Parser& p) { p.configuration().lanAPIMacDeviceID = p.deviceID(); }},
      {"--lan-api-recipient-device-id", "ID", "", "the one phone allowed without a device registry",
       [](Parser& p) { p.configuration().lanAPIRecipientDeviceID = p.deviceID(); }},
      {"--lan-api-recipient-public-key-base64", "KEY", "", "that phone's signing key",
       [](Parser& p) { p.configuration().lanAPIRecipientPublicKeyRawRepresentation = p.base64(); }},
      {"--lan-api-recipient-agreement-public-key-base64", "KEY", "", "that phone's key-agreement key",
       [](Parser& p) { p.configuration().lanAPIRecipientAgreementPublicKeyRawRepresentation = p.base64(); }},
      {"--lan-api-mac-identity-key-file", "FILE", "<state folder>/lan-api-mac-identity.json", "this computer's signing key file",
       [](Parser& p) { p.configuration().lanAPIMacIdentityKeyFile = p.nonEmptyPath(); }},
      {"--lan-api-mac-private-key-base64", "KEY", "", "agreement key on the command line (visible in the process list)",
       [](Parser& p) {
         p.configuration().lanAPIMacPrivateKeyRawRepresentation = p.base64();
         // A private key on the command line is as visible in the process list as a token.
         // What replaces it is the agreement key file, not the identity key file, which holds the
         // signing key.
         p.warn("--lan-api-mac-private-key-base64 exposes the private key in the process list; leave it out "
                "and the agent keeps its agreement key in lan-api-mac-agreement.json in the state folder");
       }},
      {"--lan-api-device-registry", "FILE", "", "the paired-device registry; paired phones sign their requests",
       [](Parser& p) { p.configuration().lanAPIDeviceRegistryFile = p.path(); }},
      {"--lan-api-allow-bearer", "", "", "accept the bearer token even with a device registry",
       [](Parser& p) { p.configuration().lanAPIAllowBearer = true; }},
      {"--lan-api-public-endpoint", "URL", "", "an https URL phones may use from outside (repeatable)",
       [](Parser& p) {
         // Parsed only to be checked; the text is stored as written, with its original case. A
         // refused endpoint throws before anything is added, and repeated endpoints are kept as
         // duplicates.
         std::string value = p.nonEmptyValue();
         const auto parts = parseURL(value);
         if (!parts || !isHTTPSWithHost(*parts)) throw AgentError::invalidValue(p.option(), value);
         p.configuration().lanAPIPublicEndpoints.push_back(std::move(value));
       }},
      {"--upnp-port-mapping", "", "", "map the HTTPS port on the home router through UPnP",
       [](Parser& p) { p.configuration().upnpPortMappingEnabled = true; }},
      {"--upnp-external-port", "PORT", "the HTTPS port", "external port of that mapping",
       [](Parser& p) { p.configuration().upnpExternalPort = p.port(); }},
      {"--lan-api-require-encrypted-transport", "", "", "refuse requests that are not sealed",
       [](Parser& p) { p.configuration().lanAPIRequiresEncryptedTransport = true; }},
      {"--lan-api-origin-read-timeout", "SECONDS", "5", "time limit for reading a request",
       [](Parser& p) { p.configuration().lanAPIOriginReadTimeout = p.interval(); }},
      {"--lan-api-https-port", "PORT", "", "HTTPS port; needs a TLS identity",
       [](Parser& p) { p.configuration().lanAPIHTTPSPort = p.port(); }},
      {"--lan-api-tls-identity-p12", "FILE", "", "PKCS#12 identity of the HTTPS listener",
       [](Parser& p) { p.configuration().lanAPITLSIdentityPKCS12File = p.path(); }},
      {"--lan-api-tls-identity-password", "TEXT", "", "its password (visible in the process list; prefer the file)",
       [](Parser& p) {
         // Read unchecked because an empty password is a possible one. This option and the
         // password file option write the same field, so the later of the two wins.
         p.configuration().lanAPITLSIdentityPassword = p.rawValue();
         p.warn("--lan-api-tls-identity-password exposes the password in the process list; use "
                "--lan-api-tls-identity-password-file");
       }},
      {"--lan-api-tls-identity-password-file", "FILE", "", "file whose first line is its password",
       [](Parser& p) { p.configuration().lanAPITLSIdentityPassword = p.secretFromFile(); }},
      {"--lan-api-tls-certificate-sha256", "HEX", "", "SHA-256 pin of that certificate, offered to phones",
       [](Parser& p) { p.configuration().lanAPITLSCertificateSHA256 = p.nonEmptyValue(); }},
      {"--provider-snapshot-lazy-content", "", "", "keep no cached copies of file contents",
       [](Parser& p) { p.configuration().providerSnapshotMaterializeContentOverride = false; }},
      {"--provider-snapshot-materialize-content", "", "", "keep cached copies of file contents (default: only with the cloud upload)",
       [](Parser& p) { p.configuration().providerSnapshotMaterializeContentOverride = true; }},
      {"--provider-snapshot-max-depth", "N", "unlimited", "deepest folder level the snapshot holds",
       [](Parser& p) { p.configuration().providerSnapshotMaxDepth = p.nonNegativeInt(); }},
      {"--disable-lazy-index", "", "", "run without the folder index",
       [](Parser& p) { p.configuration().lazyIndexEnabled = false; }},
      {"--enable-lazy-index", "", "", "run the folder index (on by default)",
       [](Parser& p) { p.configuration().lazyIndexEnabled = true; }},
      {"--index-exclude", "NAME", "", "leave items of this name out of the index (repeatable)",
       [](Parser& p) { p.configuration().indexExcludedNames.push_back(p.nonEmptyValue()); }},
      {"--index-allow", "NAME", "", "index items of this name despite the built-in exclusions (repeatable)",
       [](Parser& p) { p.configuration().indexAllowedNames.push_back(p.nonEmptyValue()); }},
      {"--disable-file-events", "", "", "rely on scans only, without watching the folders",
       [](Parser& p) { p.configuration().fileEventsEnabled = false; }},
      {"--defer-initial-scan", "", "", "serve the last snapshot at start and scan later",
       [](Parser& p) { p.configuration().deferInitialScan = true; }},
      {"--disk-low-threshold-mb", "MB", "2048", "postpone scans and refuse uploads below this much free space",
       [](Parser& p) {
         // Megabytes beyond what int64 bytes can hold are clamped rather than overflowing.
         constexpr std::int64_t kMegabyte = 1048576;
         const std::int64_t megabytes = p.nonNegativeInt();
         // Dividing the limit keeps the test itself from overflowing. The largest int64 divided by
         // 1048576 is 8796093022207, so 8796093022208 is clamped, while 2048 gives 2147483648, the
         // same as the header's default.
         p.configuration().diskLowThresholdBytes = megabytes > std::numeric_limits<std::int64_t>::max() / kMegabyte
                                                       ? std::numeric_limits<std::int64_t>::max()
                                                       : megabytes * kMegabyte;
       }},
      {"--prevent-idle-sleep", "", "", "keep the computer from idle sleep while serving",
       [](Parser& p) { p.configuration().preventIdleSleep = true; }},
      {"--allow-idle-sleep", "", "", "let the computer idle-sleep (the default)",
       [](Parser& p) { p.configuration().preventIdleSleep = false; }},
      {"--enable-relay-bridge", "", "", "serve phones away from home through the relay",
       [](Parser& p) { p.configuration().relayBridgeEnabled = true; }},
      {"--relay-bridge-base-url", "URL", "", "the relay service",
       [](Parser& p) { p.configuration().relayBridgeBaseURL = p.urlText(); }},
      {"--relay-bridge-tunnel-id", "ID", "", "this computer's tunnel at the relay",
       [](Parser& p) { p.configuration().relayBridgeTunnelID = p.nonEmptyValue(); }},
      {"--relay-bridge-target-device-id", "ID", "", "the device identifier the relay knows this computer by",
       [](Parser& p) { p.configuration().relayBridgeTargetDeviceID = p.deviceID(); }},
      {"--relay-bridge-token", "TOKEN", "", "bridge token (visible in the process list; never renewed)",
       [](Parser& p) {
         // Does not clear relayBridgeTokenFile, so both fields can be set together.
         // "--relay-bridge-token-file" in turn records only the path and reads nothing during
         // parsing.
         p.configuration().relayBridgeToken = p.nonEmptyValue();
         p.warn("--relay-bridge-token exposes the token in the process list and is never renewed; use "
                "--relay-bridge-token-file");
       }},
      {"--relay-bridge-token-file", "FILE", "", "where the renewed bridge token is kept",
       [](Parser& p) { p.configuration().relayBridgeTokenFile = p.nonEmptyPath(); }},
      {"--relay-enroll-token-file", "FILE", "", "the enrolment token bridge tokens are minted from",
       [](Parser& p) { p.configuration().relayEnrollTokenFile = p.nonEmptyPath(); }},
      {"--relay-bridge-local-origin-base-url", "URL", "http://127.0.0.1:<LAN API port>", "where relayed requests are sent",
       [](Parser& p) { p.configuration().relayBridgeLocalOriginBaseURL = p.urlText(); }},
      {"--relay-bridge-poll-interval", "SECONDS", "0.25", "long-poll interval",
       [](Parser& p) { p.configuration().relayBridgePollInterval = p.interval(); }},
      {"--relay-bridge-request-timeout", "SECONDS", "20", "time limit of one relayed request",
       [](Parser& p) { p.configuration().relayBridgeRequestTimeout = p.interval(); }},
      {"--relay-transport", "longpoll|websocket", "longpoll", "how the relay tunnel is held",
       [](Parser& p) {
         std::string value = p.nonEmptyValue();
         // An exact comparison, so "WebSocket" is refused. The field can therefore hold only these
         // two spellings, its default included.
         if (value != "longpoll" && value != "websocket") throw AgentError::invalidValue(p.option(), value);
         p.configuration().relayTransport = std::move(value);
       }},
  };
  return table;
}

// Returns nullptr for a name not in the table. The whole argument is the key, so neither a
// shortened name nor the "--name=value" form is found. The pointer stays valid because the table
// is static.
const Option* findOption(std::string_view name) {
  static const std::unordered_map<std::string_view, const Option*> byName = [] {
    std::unordered_map<std::string_view, const Option*> index;
    // The reference matters: a copied row would leave a dangling pointer. emplace() keeps the
    // first entry for a name, so a second row with the same name would appear in the help but
    // never be reached by the parser.
    for (const auto& option : options()) index.emplace(option.name, &option);
    return index;
  }();
  const auto found = byName.find(name);
  return found == byName.end() ? nullptr : found->second;
}

void Parser::run() {
  // The increment steps past whatever the handler took last. For "--root /a --once", the handler
  // moves index_ from 0 to 1, the loop goes on to 2 and finds "--once"; a flag leaves index_ where
  // it was.
  for (index_ = 0; index_ < arguments_.size(); ++index_) {
    optionIndex_ = index_;
    const Option* option = findOption(arguments_[index_]);
    // A stray word that no option took as its value ends up here too. Options handled before it
    // have already written their fields, but the exception leaves parse() before the configuration
    // is returned.
    if (option == nullptr) throw AgentError::invalidArgument(arguments_[index_]);
    option->apply(*this);
  }
}

}  // namespace

// Sets the three fields whose defaults come from outside; the others take their initialisers from
// the header. It runs before the walk, so options overwrite these values. rootsFile is fixed here
// from the support folder, which is why a new state folder does not change it.
AgentConfiguration::AgentConfiguration(const Defaults& defaults)
    : stateDirectory(defaults.supportFolder / "Agent"),
      rootsFile(defaults.supportFolder / "roots.json"),
      cloudKitOriginDeviceID(defaults.originDeviceID) {}

AgentConfiguration AgentConfiguration::parse(const std::vector<std::string>& arguments, const Defaults& defaults) {
  AgentConfiguration configuration(defaults);
  // The Parser exists only for this statement, so the references it holds cannot outlast what they
  // refer to.
  Parser(configuration, arguments).run();
  // Earlier setups knew a placeholder relay; a run configuration that names it still starts, but
  // without a relay, so that no connection (not even a name lookup) goes out for it.
  if (configuration.relayBridgeBaseURL && AgentSetupOptions::isPlaceholderRelay(*configuration.relayBridgeBaseURL)) {
    // The warning appears only when the bridge was asked for; a leftover placeholder URL alone is
    // dropped silently. The text must be put together before the URL is reset below.
    if (configuration.relayBridgeEnabled) {
      configuration.warnings.push_back("--relay-bridge-base-url " + *configuration.relayBridgeBaseURL +
                                       " is a placeholder, not a relay service: the relay bridge stays off");
    }
    // Both fields are cleared together, so code that looks at either one sees no relay. The other
    // relay fields, such as the tunnel identifier and the tokens, keep their values.
    configuration.relayBridgeEnabled = false;
    configuration.relayBridgeBaseURL.reset();
  }
  return configuration;
}

// Copies the views into strings, so callers get a list they own, without the handlers and with no
// link to the table.
std::vector<AgentConfiguration::OptionHelp> AgentConfiguration::optionHelp() {
  std::vector<OptionHelp> result;
  for (const auto& option : options()) {
    result.push_back({std::string(option.name), std::string(option.valueName), std::string(option.defaultValue),
                      std::string(option.help)});
  }
  return result;
}

std::string AgentConfiguration::optionHelpText() {
  // Long value names would push every help text far right; those few lines overflow instead.
  constexpr std::size_t kHelpColumn = 44;
  std::string text;
  for (const auto& option : optionHelp()) {
    std::string line = "  " + option.name;
    if (!option.valueName.empty()) line += " " + option.valueName;
    // The test asks for room for at least two spaces and also keeps the unsigned subtraction from
    // wrapping. "  --run" has 7 characters and gets 37 spaces, so its help starts after 44.
    // "--lan-api-recipient-agreement-public-key-base64 KEY" reaches 53 with the indent and gets
    // just two spaces.
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : std::string(2, ' ');
    line += option.help;
    if (!option.defaultValue.empty()) line += " (default: " + option.defaultValue + ")";
    text += line + "\n";
  }
  return text;
}

// Worked out at each call, so it follows the current stateDirectory: with "--state-dir /s" and no
// option of its own it is "/s/ProviderSnapshot". A path given explicitly is returned unchanged,
// wherever the state folder is.
std::filesystem::path AgentConfiguration::providerSnapshotDirectoryOrDefault() const {
  return providerSnapshotDirectory.value_or(stateDirectory / "ProviderSnapshot");
}

// The file name is repeated as display text in the "--sync-operation-queue" row of the option
// table; change the two together.
std::filesystem::path AgentConfiguration::syncOperationQueueFileOrDefault() const {
  return syncOperationQueueFile.value_or(stateDirectory / "sync-operations.jsonl");
}

// An item identity file given by option takes precedence; only the fallback moves with the state
// folder.
std::filesystem::path AgentConfiguration::itemIdentityStateFileOrDefault() const {
  return itemIdentityStateFile.value_or(stateDirectory / "item-identities.json");
}

// Returns a path whether or not the drain is enabled, and does not check that the file exists, so
// a caller must allow for a checkpoint that has not been written yet.
std::filesystem::path AgentConfiguration::cloudKitDrainCheckpointFileOrDefault() const {
  return cloudKitDrainCheckpointFile.value_or(stateDirectory / "cloudkit-drain-checkpoint.json");
}

}  // namespace kestrova
