/*
 * Mints a token with one POST to the tunnel's token endpoint, presenting the caller's credential
 * in a header. The endpoint is derived from the base URL for each request, and the answer passes
 * through status, decoding and identity checks before it is returned. Bad URLs, load failures,
 * refusals and unusable answers become the matching AgentRelayCredentialError case, which the
 * credential manager relies on.
 */
#include "agent/relay/AgentRelayWorkerClient.h"

#include <algorithm>
#include <cctype>

#include "agent/relay/AgentRelayCredentialError.h"
#include "core/relay/DirectRelayURLPath.h"
#include "platform/json/Json.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

namespace {

constexpr JsonFormat kMintFormat{.pretty = false, .sortedKeys = true};

// Takes unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives nothing for a body that is not a JSON object with a string "error", so an HTML error page
// still yields a refusal with its status.
std::optional<std::string> serviceErrorCode(const Bytes& body) {
  try {
    const JsonValue answer = JsonParser::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    const JsonValue* error = answer.type() == JsonValue::Type::object ? answer.find("error") : nullptr;
    if (error != nullptr && error->type() == JsonValue::Type::string) return error->asString();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

AgentRelayWorkerClient::AgentRelayWorkerClient(std::string relayBaseURL, std::string tunnelID,
                                               std::shared_ptr<URLLoader> loader)
    : relayBaseURL_(std::move(relayBaseURL)),
      tunnelID_(std::move(tunnelID)),
      loader_(loader ? std::move(loader) : std::make_shared<URLLoader>(URLSession::Settings{requestTimeout, 4})) {}

std::string AgentRelayWorkerClient::tokensURL() const {
  const auto invalid = [&] { return AgentRelayCredentialError::transport("invalid relay URL " + relayBaseURL_); };
  auto parts = URLComponents::parse(relayBaseURL_);
  if (!parts || !parts->host || parts->host->empty()) throw invalid();
  const std::string scheme = lowercased(parts->scheme);
  // Plain http is accepted only for a loopback host, because the request carries a bearer
  // credential.
  if (scheme != "https" && !(scheme == "http" && parts->isLoopbackHost())) throw invalid();
  const std::string tunnel = URLComponents::percentEncoded(tunnelID_, ":");
  // The base URL's own path is kept as a prefix: "/edge/" with tunnel "t1" joins edge, v2/tunnels,
  // t1 and tokens. Its query and fragment are dropped.
  parts->percentEncodedPath =
      DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(parts->percentEncodedPath), "v2/tunnels", tunnel, "tokens"});
  parts->percentEncodedQuery.reset();
  parts->percentEncodedFragment.reset();
  const auto url = parts->string();
  if (!url) throw invalid();
  return *url;
}

RelayMintedToken AgentRelayWorkerClient::mint(const std::string& scope, std::optional<std::int64_t> ttlSeconds,
                                              const std::string& credential) {
  URLRequest request;
  request.method = "POST";
  request.url = tokensURL();
  request.headers = {{"Content-Type", "application/json"}, {"X-Kestrova-Relay-Bridge-Authorization", "Bearer " + credential}};
  JsonObjectBuilder body(kMintFormat);
  body.add("scope", scope);
  // Without a lifetime the key is left out, not sent as null; with scope "relay" and 604800 the
  // body holds just those two values.
  if (ttlSeconds) body.add("ttlSeconds", *ttlSeconds);
  request.body = bytesOf(JsonWriter::write(body.build(), kMintFormat));

  URLLoadResult answer;
  try {
    answer = loader_->load(std::move(request), answerWait);
  } catch (const URLError& error) {
    throw AgentRelayCredentialError::transport(error.what());
  }
  // Tested first, or an answer without a status would be reported as a refusal with HTTP 0.
  if (answer.response.status == 0) throw AgentRelayCredentialError::invalidWorkerResponse();
  if (answer.response.status != 200) {
    throw AgentRelayCredentialError::workerRejected(answer.response.status, serviceErrorCode(answer.body));
  }
  RelayMintedToken minted;
  try {
    minted = Json::decode<RelayMintedToken>(textOf(answer.body), JsonFormat{});
  } catch (const std::exception&) {
    throw AgentRelayCredentialError::invalidWorkerResponse();
  }
  // A well-formed answer must also be for the requested scope and this tunnel. The target device
  // is not compared here; the manager does that before storing a bridge token.
  if (minted.scope != scope || minted.tunnelID != tunnelID_ || minted.token.empty()) {
    throw AgentRelayCredentialError::invalidWorkerResponse();
  }
  return minted;
}

}  // namespace kestrova
