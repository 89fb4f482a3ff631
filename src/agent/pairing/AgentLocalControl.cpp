/*
 * Answers the requests of the local control interface. response() checks the token, then picks a
 * handler by method and path; the handlers take their data from the pairing object, the providers
 * or the pairing identity, and reply with JSON or with one line of text and an error status.
 * overview() builds the folder list from a snapshot, the served paths and their access states, and
 * loadOrCreateToken() supplies a token that lasts across starts; neither uses the object's state.
 * The remaining helpers compare tokens and recognise loopback addresses.
 */
#include "agent/pairing/AgentLocalControl.h"

#include <netinet/in.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "agent/common/AgentError.h"
#include "agent/pairing/AgentPairingIssueError.h"
#include "core/pairing/DirectPairingPayload.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/net/IPAddressText.h"
#include "platform/net/SocketCalls.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

constexpr std::string_view overviewPath = "/kestrova/local/overview";
constexpr std::string_view payloadPath = "/kestrova/local/pairing/payload";
constexpr std::string_view invitePath = "/kestrova/local/pairing/invite";
constexpr std::string_view devicesPath = "/kestrova/local/devices";
constexpr std::string_view revokePath = "/kestrova/local/devices/revoke";
constexpr std::string_view statusPath = "/kestrova/local/status";
// What follows this prefix is the invite ID. The fixed invite path has no "s/" at its end, so the
// two cannot be confused.
constexpr std::string_view inviteStatusPrefix = "/kestrova/local/pairing/invites/";

LanLocalControlResponse text(int status, std::string reason, std::string_view line) {
  LanLocalControlResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = bytesOf(std::string(line) + "\n");
  response.contentType = "text/plain";
  return response;
}

// The answer of handlers that need options_.pairing when it is not set. The payload handler works
// from the pairing identity and does not need it.
LanLocalControlResponse pairingUnavailable() { return text(409, "Conflict", "pairing_unavailable"); }

// Used for reading request bodies as well as for writing answers, so a change here affects both
// directions. Sorted keys give equal values the same text.
JsonFormat answerFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = false;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

template <class T>
LanLocalControlResponse json(const T& value) {
  // Covers the encoding alone: the argument was evaluated before the call, so an exception from a
  // provider has to be caught by the handler that asked it.
  try {
    LanLocalControlResponse response;
    response.body = bytesOf(Json::encode(value, answerFormat()));
    response.contentType = "application/json";
    return response;
  } catch (const std::exception&) {
    return text(500, "Internal Server Error", "could not encode response");
  }
}

// The folder form of a path: absolute, "." and ".." resolved, exactly one trailing "/".
std::string folderPath(const std::string& path) {
  std::filesystem::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code error;
    // With the error code, current_path() returns an empty path on failure instead of throwing,
    // and the result then stays relative.
    absolute = std::filesystem::current_path(error) / absolute;
  }
  // Works on the text alone: links are not followed and the folder need not exist. "/srv/a/../b//"
  // becomes "/srv/b/" in the end.
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal == "/" ? normal : normal + "/";
}

// The snapshot names a root by its path without the trailing "/"; only "/" itself keeps it.
std::string snapshotRootPath(const std::string& folder) {
  // Expects the form folderPath() makes, as the last byte is cut without a look at it.
  return folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
}

std::string lastComponent(const std::string& folder) {
  const std::string withoutSlash = snapshotRootPath(folder);
  const auto slash = withoutSlash.rfind('/');
  const std::string name = slash == std::string::npos ? withoutSlash : withoutSlash.substr(slash + 1);
  // "/srv/photos/" gives "photos". For "/" nothing follows the slash, so the folder itself serves
  // as the name.
  return name.empty() ? folder : name;
}

}  // namespace

AgentLocalControl::AgentLocalControl(AgentLocalPairingIdentity pairingIdentity, Options options)
    : pairingIdentity_(std::move(pairingIdentity)), options_(std::move(options)) {}

bool AgentLocalControl::acceptsToken(const std::map<std::string, std::string>& headers) const {
  // The map is searched by exact key, so header names must arrive in the same letter case as
  // tokenHeader.
  const auto header = headers.find(std::string(tokenHeader));
  const std::string_view presented = header == headers.end() ? std::string_view() : header->second;
  // An empty configured token refuses every request; without this test a request lacking the
  // header would match it, since a missing header is compared as empty text.
  return !options_.token.empty() && digestEquals(presented, options_.token);
}

LanLocalControlResponse AgentLocalControl::response(const LanLocalControlRequest& request) {
  // Comes before the routing, so a caller without the token gets the same answer for paths that
  // exist and paths that do not.
  if (!acceptsToken(request.headers)) return text(401, "Unauthorized", "local token required");

  const auto& method = request.method;
  const auto& path = request.path;
  if (method == "GET" && path == overviewPath) {
    if (!options_.overviewProvider) return json(AgentLocalOverviewPayload{});
    return json(options_.overviewProvider());
  }
  if (method == "POST" && path == payloadPath) return pairingPayloadResponse();
  if (method == "POST" && path == invitePath) return pairingInviteResponse(request.body);
  if (method == "GET" && path == devicesPath) return devicesResponse();
  if (method == "POST" && path == revokePath) return revokeResponse(request.body);
  if (method == "GET" && path == statusPath) return statusResponse();
  // Reached when no method matched above: a known path gets 405, an unknown one goes on to 404. A
  // new fixed path has to be added to this list as well as to the tests above.
  for (const auto fixed : {overviewPath, payloadPath, invitePath, devicesPath, revokePath, statusPath}) {
    if (path == fixed) return text(405, "Method Not Allowed", "method not allowed");
  }
  if (path.starts_with(inviteStatusPrefix)) {
    if (method != "GET") return text(405, "Method Not Allowed", "method not allowed");
    return pairingInviteStatusResponse(path.substr(inviteStatusPrefix.size()));
  }
  return text(404, "Not Found", "not found");
}

LanLocalControlResponse AgentLocalControl::pairingInviteResponse(const Bytes& body) const {
  if (!options_.pairing) return pairingUnavailable();
  std::vector<std::string> extraHosts;
  if (!body.empty()) {
    try {
      // If decoding throws, the assignment does not happen and the list stays empty.
      extraHosts = Json::decode<AgentPairingInviteRequest>(textOf(body), answerFormat()).publicHosts.value_or(extraHosts);
    } catch (const std::exception&) {
      // A body the tray got wrong only means no extra hosts.
    }
  }
  try {
    return json(options_.pairing->issueInvitation(extraHosts));
  } catch (const AgentPairingIssueError& refusal) {
    // A refusal carries its code in the text and is a 409, which lets the caller tell it from a
    // failure, answered with 500.
    return text(409, "Conflict", "pairing_unavailable: " + std::string(refusal.code()) + ": " + refusal.what());
  } catch (const std::exception& failure) {
    return text(500, "Internal Server Error", std::string("pairing invite failed: ") + failure.what());
  }
}

LanLocalControlResponse AgentLocalControl::pairingInviteStatusResponse(const std::string& inviteID) const {
  if (!options_.pairing) return pairingUnavailable();
  // No 404 is made here: what an unknown or empty ID means is left to inviteStatus(), whose answer
  // is encoded as it is.
  return json(options_.pairing->inviteStatus(inviteID));
}

LanLocalControlResponse AgentLocalControl::devicesResponse() const {
  if (!options_.pairing) return pairingUnavailable();
  try {
    return json(options_.pairing->devices());
  } catch (const std::exception& failure) {
    return text(500, "Internal Server Error", std::string("device registry unreadable: ") + failure.what());
  }
}

LanLocalControlResponse AgentLocalControl::revokeResponse(const Bytes& body) const {
  if (!options_.pairing) return pairingUnavailable();
  std::string deviceID;
  try {
    // Unlike the invitation, a revocation cannot go on without its body, so a text that does not
    // decode is answered with 400.
    deviceID = Json::decode<AgentRevokeDeviceRequest>(textOf(body), answerFormat()).deviceID;
  } catch (const std::exception&) {
    return text(400, "Bad Request", "deviceID required");
  }
  if (WhitespaceText::isBlank(deviceID)) return text(400, "Bad Request", "deviceID required");
  try {
    const auto revoked = options_.pairing->revoke(deviceID);
    // An empty result means that no such device was found, which is kept apart from a revocation
    // that failed by throwing.
    if (!revoked) return text(404, "Not Found", "device not found");
    return json(*revoked);
  } catch (const std::exception& failure) {
    return text(500, "Internal Server Error", std::string("revoke failed: ") + failure.what());
  }
}

LanLocalControlResponse AgentLocalControl::statusResponse() const {
  // Without a provider the path answers just like one that does not exist.
  if (!options_.statusProvider) return text(404, "Not Found", "not found");
  try {
    LanLocalControlResponse response;
    // The bytes go out as they are, so the provider must deliver finished JSON.
    response.body = options_.statusProvider();
    response.contentType = "application/json";
    return response;
  } catch (const std::exception& failure) {
    return text(500, "Internal Server Error", std::string("status failed: ") + failure.what());
  }
}

LanLocalControlResponse AgentLocalControl::pairingPayloadResponse() const {
  // The clock is used without a null test, so the options must always hold one.
  const Date now = options_.clock->now();
  const auto& identity = pairingIdentity_;
  if (!identity.macPrivateKeyRawRepresentation) return text(409, "Conflict", "mac_pairing_key_unavailable");
  try {
    const auto key = P256PrivateKey::fromRawRepresentation(*identity.macPrivateKeyRawRepresentation);
    // Only the public half, derived here from the stored private key, goes into the payload.
    const std::string agreement = Base64::encode(key.publicKey().rawRepresentation());
    std::optional<std::string> identityKey;
    // The identity key is optional: without it the payload is still made, with that field unset.
    if (identity.macIdentityPublicKeyRawRepresentation) {
      identityKey = Base64::encode(*identity.macIdentityPublicKeyRawRepresentation);
    }
    const DirectPairingPayload payload(identity.macDeviceID, identity.displayName, PlatformKind::mac, agreement,
                                       agreement, identityKey, identity.encryptedSessionID, identity.macDeviceID, now);
    // The payload is encoded first and then added as a string, so the reader of the answer has to
    // decode JSON twice: the outer object, then the text under "payload".
    const std::string document = payload.encodedJSONString();
    return json(JsonObjectBuilder(answerFormat()).add("type", payload.type).add("payload", document).build());
  } catch (const std::exception& failure) {
    return text(500, "Internal Server Error", std::string("pairing payload failed: ") + failure.what());
  }
}

bool AgentLocalControl::digestEquals(std::string_view left, std::string_view right) {
  // Hashing gives both sides the same length whatever was presented, so the loop below needs no
  // length test.
  const auto leftDigest = Sha256::hash(left);
  const auto rightDigest = Sha256::hash(right);
  std::uint8_t difference = 0;
  // Differing bits are gathered without an early exit, so the time taken does not show where the
  // first difference lies. One differing byte is enough: 0x0F against 0x0D leaves 0x02, which
  // later bytes cannot clear.
  for (std::size_t index = 0; index < leftDigest.size(); ++index) difference |= leftDigest[index] ^ rightDigest[index];
  return difference == 0;
}

AgentLocalOverviewPayload AgentLocalControl::overview(const ProviderSnapshot* snapshot,
                                                      const std::vector<std::string>& rootPaths,
                                                      const std::vector<SelectedRootAccessStatus>& rootAccess,
                                                      std::optional<std::int64_t> httpPort,
                                                      std::optional<std::int64_t> httpsPort) {
  std::unordered_map<std::string, std::int64_t> counts;
  std::unordered_set<std::string> snapshotRoots;
  // The snapshot may be null; then no root gets an item count and the generation time stays unset.
  if (snapshot != nullptr) {
    for (const auto& item : snapshot->items) {
      // Items without a parent and items marked deleted are left out of the count.
      if (item.parentID && !item.deletedAt) ++counts[item.rootID.rawValue()];
    }
    // Kept apart from the counts so that a root in the snapshot without countable items shows 0,
    // while one the snapshot does not know shows no count at all.
    for (const auto& root : snapshot->roots) snapshotRoots.insert(root.rootID.rawValue());
  }

  std::vector<std::string> listed;
  std::unordered_set<std::string> active;
  std::unordered_set<std::string> seen;
  for (const auto& path : rootPaths) {
    auto folder = folderPath(path);
    active.insert(folder);
    // Comparing the folder form makes "/srv/a" and "/srv/a/" one entry, at the place of the first.
    // The text is moved only after both sets have their copies.
    if (seen.insert(folder).second) listed.push_back(std::move(folder));
  }
  // Access entries by folder path, the first for each path winning.
  std::unordered_map<std::string, const SelectedRootAccessStatus*> accessByPath;
  for (const auto& status : rootAccess) {
    if (!status.path.starts_with("/")) continue;  // the "root-resolution" stand-in and the like
    auto folder = folderPath(status.path);
    // The map points into rootAccess, which stays unchanged for the whole call.
    accessByPath.emplace(folder, &status);
    // Folders known only from their access state come after the served ones.
    if (seen.insert(folder).second) listed.push_back(std::move(folder));
  }

  AgentLocalOverviewPayload payload;
  for (const auto& folder : listed) {
    AgentLocalRootPayload root;
    root.path = folder;
    root.displayName = lastComponent(folder);
    // The ID must be made from the path without its trailing slash, as the snapshot does, or the
    // lookups below would not match.
    const std::string rootID = ProviderItemIdentity::rootID(snapshotRootPath(folder)).rawValue();
    if (snapshotRoots.contains(rootID)) {
      const auto count = counts.find(rootID);
      root.itemCount = count == counts.end() ? 0 : count->second;
    }
    if (const auto access = accessByPath.find(folder); access != accessByPath.end()) {
      const SelectedRootAccessStatus& status = *access->second;
      root.error = status.error;
      // An error rules access out. Otherwise a bookmark that was provided must also be active,
      // while a root without a bookmark counts as accessible.
      root.accessActive = !status.error && (status.securityScopedAccessActive || !status.securityScopedBookmarkProvided);
    } else {
      // A folder without an access entry came from rootPaths and so counts as active.
      root.accessActive = active.contains(folder);
    }
    payload.roots.push_back(std::move(root));
  }
  if (snapshot != nullptr) payload.snapshotGeneratedAt = snapshot->generatedAt;
  payload.httpPort = httpPort;
  payload.httpsPort = httpsPort;
  return payload;
}

std::string AgentLocalControl::loadOrCreateToken(const std::filesystem::path& file) {
  std::optional<std::string> contents;
  try {
    contents = WholeFile::readIfExists(file);
  } catch (const std::system_error&) {
    // An unreadable token is no token: a new one is made in its place.
  }
  if (contents) {
    // Blank or malformed contents are treated like a missing file and replaced below.
    if (UnicodeText::isWellFormedUtf8(*contents) && !WhitespaceText::isBlank(*contents)) {
      ::chmod(file.c_str(), 0600);  // best effort: a token the owner wrote by hand still counts
      // Trimming removes the line end written below, so a later start returns the same text as the
      // one that made the token.
      return WhitespaceText::trimmed(*contents);
    }
  }

  std::string token;
  try {
    // 32 random bytes in the URL form of Base64 give text that can be sent in a header unchanged.
    token = Base64::encodeURL(SecureRandom::bytes(32));
  } catch (const std::exception&) {
    throw AgentError::invalidArgument("could not generate a local UI token");
  }
  // A bare file name has no parent to create. This call stands outside the try blocks, so what it
  // throws reaches the caller as it is.
  if (!file.parent_path().empty()) FolderMaker::createWithParents(file.parent_path(), 0700);
  try {
    // The file gets owner-only access as part of the write, and the suffix names the temporary
    // file used for it.
    AtomicFile::write(file, token + "\n", AtomicFile::Options{0600, ".tmp"});
  } catch (const std::system_error& failure) {
    throw AgentError::invalidArgument("could not install " + file.string() + ": " + failure.code().message());
  }
  return token;
}

bool AgentLocalControl::isLoopback(const sockaddr_storage& address) { return SocketCalls::isLoopback(address); }

bool AgentLocalControl::hostIsLoopback(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Drops a zone, so "[::1%lo]" is reduced to "::1" by now.
  host = host.substr(0, host.find('%'));
  sockaddr_storage storage{};
  if (host.find(':') != std::string_view::npos) {
    const auto bytes = IPAddressText::parseIPv6(host);
    if (!bytes) return false;
    // sockaddr_storage is large enough and suitably aligned for either address family, and the
    // family set here tells isLoopback() how to read it.
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
    ipv6.sin6_family = AF_INET6;
    std::memcpy(&ipv6.sin6_addr, bytes->data(), bytes->size());
  } else {
    const auto bytes = IPAddressText::parseIPv4(host);
    if (!bytes) return false;
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    ipv4.sin_family = AF_INET;
    // The parsed bytes are already in network order, first octet first, so they are copied without
    // swapping.
    std::memcpy(&ipv4.sin_addr, bytes->data(), bytes->size());
  }
  return isLoopback(storage);
}

}  // namespace kestrova
