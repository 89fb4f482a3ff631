// Tokens: those the stand-in accepts, the route that mints more, and its controls.
#include "relay_standin/json_text.h"
#include "relay_standin/relay_standin.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace kestrova::relay_standin {

namespace {

// Read by the connection threads, and grown by every mint.
std::mutex tokensLock;
// Besides admitting a bridge, a token in this set is accepted as the credential for minting
// further tokens.
std::set<std::string> bridgeTokens;
// While this set is empty phoneAuthorized accepts any value; the first insertion, by addRelayToken
// or by a mint, switches the comparison on.
std::set<std::string> relayTokens;

// One scripted outcome, used up by one mint request. `ms` matters only for "slow", and an answer
// that serveTokens does not recognise leaves that mint to its normal course.
struct MintScript {
  std::string answer;  // "201", "revoked", "500", "slow"
  int ms = 0;
};
// Guards the script queue, the count, the recorded requests and settings.bridgeTokenTTL. It is
// never held together with tokensLock, so the two need no order.
std::mutex mintLock;
std::deque<MintScript> mintScripts;
int mintCount = 0;
// Starts as an array so that /control/tokens shows [] rather than null before the first mint.
nlohmann::json mintRequests = nlohmann::json::array();

std::string fieldValue(const Request& request, std::string_view name) {
  const std::string* value = request.find(name);
  return value == nullptr ? std::string() : *value;
}

}  // namespace

void addBridgeToken(const std::string& token) {
  std::lock_guard lock(tokensLock);
  bridgeTokens.insert(token);
}

void addRelayToken(const std::string& token) {
  std::lock_guard lock(tokensLock);
  relayTokens.insert(token);
}

bool knownBridgeToken(const std::string& token) {
  std::lock_guard lock(tokensLock);
  return bridgeTokens.count(token) != 0;
}

// The field must be present even while no relay token exists. A token matches with or without its
// prefix: "Bearer abc" passes if either "abc" or "Bearer abc" was added.
bool phoneAuthorized(const Request& request) {
  const std::string* authorization = request.find("X-Kestrova-Relay-Authorization");
  if (authorization == nullptr) return false;
  std::string value = *authorization;
  if (value.starts_with("Bearer ")) value = value.substr(7);
  std::lock_guard lock(tokensLock);
  return relayTokens.empty() || relayTokens.count(value) != 0 || relayTokens.count(*authorization) != 0;
}

// Unlike for phones, the "Bearer " prefix is required here; a bare token is refused.
bool bridgeAuthorized(const Request& request) {
  const std::string value = fieldValue(request, "X-Kestrova-Relay-Bridge-Authorization");
  return value.starts_with("Bearer ") && knownBridgeToken(value.substr(7));
}

// The request is recorded and a script taken before anything is checked, so refused mints count
// too and also use up a script. Scripted refusals come next, then the credential, the body and the
// scope.
void serveTokens(Connection& connection, const Request& request, const std::string& tunnel) {
  const std::string value = fieldValue(request, "X-Kestrova-Relay-Bridge-Authorization");
  const std::string credential = value.starts_with("Bearer ") ? value.substr(7) : std::string();
  std::optional<MintScript> script;
  {
    std::lock_guard lock(mintLock);
    ++mintCount;
    nlohmann::json seen = {{"body", request.body}, {"contentType", fieldValue(request, "Content-Type")},
                           {"hasAuthorization", request.find("Authorization") != nullptr}};
    mintRequests.push_back(seen);
    if (!mintScripts.empty()) {
      script = mintScripts.front();
      mintScripts.pop_front();
    }
  }
  // Sleeps with mintLock released, so other mints and the controls go on meanwhile; afterwards the
  // request is handled like an unscripted one.
  if (script && script->answer == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(script->ms));
  if (script && script->answer == "revoked") return answer(connection, 403, R"({"error":"bridge_token_revoked"})", "application/json");
  if (script && script->answer == "500") return answer(connection, 500, "relay exploded", "text/plain");
  if (credential.empty()) return answer(connection, 401, R"({"error":"unauthorized"})", "application/json");
  // A known bridge token can mint its own successor, whereas a relay token gets 403. The
  // enrollment tokens are read without a lock because they are set before the first connection.
  if (!settings.enrollTokens.count(credential) && !knownBridgeToken(credential)) {
    return answer(connection, 403, R"({"error":"forbidden"})", "application/json");
  }
  nlohmann::json asked;
  try {
    asked = parseJson(request.body);
  } catch (const std::exception&) {
    return answer(connection, 400, R"({"error":"bad_request"})", "application/json");
  }
  // An absent scope becomes the empty string and so ends in bad_scope.
  const std::string scope = asked.value("scope", "");
  if (scope != "bridge" && scope != "relay") return answer(connection, 400, R"({"error":"bad_scope"})", "application/json");
  std::int64_t ttl = 0;
  {
    // The lock is for the default lifetime, which /control/bridge-token-ttl may be changing. A
    // ttlSeconds in the body wins over it, and the default serves both scopes.
    std::lock_guard lock(mintLock);
    ttl = asked.contains("ttlSeconds") ? asked["ttlSeconds"].get<std::int64_t>() : settings.bridgeTokenTTL;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::json claims = {{"scope", scope}, {"tunnelID", tunnel}, {"targetDeviceID", settings.targetDeviceID},
                                 {"iat", now}, {"exp", now + ttl}};
  static std::atomic<int> serial{0};
  // The serial keeps tokens distinct when two mints in the same second have equal claims: one ends
  // in ".sig1", the next in ".sig2". Tokens are recognised by looking them up in the sets, not by
  // this ending.
  const std::string token = "v1." + base64(jsonText(claims), true) + ".sig" + std::to_string(++serial);
  {
    // Registered before the answer leaves, so the receiver can use the token at once.
    std::lock_guard lock(tokensLock);
    (scope == "bridge" ? bridgeTokens : relayTokens).insert(token);
  }
  const nlohmann::json minted = {{"token", token}, {"scope", scope}, {"tunnelID", tunnel},
                                 {"targetDeviceID", settings.targetDeviceID}, {"issuedAt", now}, {"expiresAt", now + ttl}};
  answer(connection, script && script->answer == "201" ? 201 : 200, jsonText(minted), "application/json");
}

// Scripted answers, the bridge-token lifetime and what was seen.
bool serveTokenControl(Connection& connection, const std::string& path, const std::map<std::string, std::string>& query) {
  if (path == "/control/mint") {
    std::lock_guard lock(mintLock);
    // Scripts queue up: two calls shape the next two mints, in order.
    mintScripts.push_back({query.count("answer") ? query.at("answer") : "", query.count("ms") ? std::stoi(query.at("ms")) : 0});
    answer(connection, 200, "ok");
    return true;
  }
  if (path == "/control/bridge-token-ttl") {
    std::lock_guard lock(mintLock);
    // Applies to later mints only; the expiry inside a token already issued stays as it was.
    settings.bridgeTokenTTL = std::stoll(query.at("seconds"));
    answer(connection, 200, "ok");
    return true;
  }
  if (path == "/control/tokens") {
    nlohmann::json state;
    {
      std::lock_guard lock(mintLock);
      state = {{"mints", mintCount}, {"requests", mintRequests}};
    }
    {
      // Taken after mintLock is released, so a mint in progress may already be counted in `mints`
      // while its token is not yet in these sizes.
      std::lock_guard lock(tokensLock);
      state["bridgeTokens"] = bridgeTokens.size();
      state["relayTokens"] = relayTokens.size();
    }
    state["polls"] = longPollPolls();
    answer(connection, 200, jsonText(state), "application/json");
    return true;
  }
  return false;
}

}  // namespace kestrova::relay_standin
