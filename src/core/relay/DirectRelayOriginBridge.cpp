/*
 * Carries requests from the relay to the local origin and the answers back, with one worker thread
 * doing the work in sequence. Each turn of runLoop calls pollOnce, which fetches a pending
 * request, has replayOrFail run it against the origin, and posts the result under the same request
 * ID. Replay failures become 502 answers, while failures of the poll or the post go to lastError_.
 * lock_ guards the task, the running flag and the counters that status() reads, and is not held
 * during network calls.
 */
#include "core/relay/DirectRelayOriginBridge.h"

#include <algorithm>
#include <cctype>

#include "core/relay/DirectRelayOriginBridgeError.h"
#include "core/relay/DirectRelayOriginPolicy.h"
#include "core/relay/DirectRelayURLPath.h"
#include "platform/encoding/AsciiText.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

namespace {

constexpr JsonFormat kRelayFormat{.pretty = false, .sortedKeys = true};
constexpr std::string_view kSupportedMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// An identifier as one path segment: the path characters stay, "/" and "%" (and the rest) become %XX.
std::string escapedIdentifier(std::string_view identifier) {
  return URLComponents::percentEncoded(identifier, "!$&'()*+,;=:@");
}

// Returns the checked relay base with its own path still in place, so a relay mounted below a path
// prefix works. The scheme is compared in lower case, so "HTTPS" passes too.
URLComponents relayComponents(const DirectRelayOriginBridgeConfiguration& configuration) {
  auto parts = URLComponents::parse(configuration.relayBaseURL);
  if (!parts || !parts->host || parts->host->empty()) throw DirectRelayOriginBridgeError::invalidURL(configuration.relayBaseURL);
  const std::string scheme = AsciiText::lowercased(parts->scheme);
  // The bridge token rides in a header: never in clear across the network.
  if (scheme != "https" && !(scheme == "http" && parts->isLoopbackHost())) {
    throw DirectRelayOriginBridgeError::invalidURL(configuration.relayBaseURL);
  }
  parts->percentEncodedFragment.reset();
  return *parts;
}

// The error names the configured base URL passed as failingText, since there is no finished URL to
// show when forming it fails.
std::string formed(const URLComponents& parts, const std::string& failingText) {
  const auto url = parts.string();
  if (!url) throw DirectRelayOriginBridgeError::invalidURL(failingText);
  return *url;
}

// Header names match in any letter case, and the first match in the response's order wins. A
// header that is present but empty returns an empty string, not nullopt.
std::optional<std::string> headerValue(const URLResponse& response, std::string_view name) {
  const std::string wanted = AsciiText::lowercased(name);
  for (const auto& [field, value] : response.headers) {
    if (AsciiText::lowercased(field) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace

// The request ID, method and path are required; query and bodyBase64 may be absent. If decoding
// throws, pollOnce has no request ID to answer under, so nothing is posted and the error ends up
// in lastError_.
DirectRelayPendingRequest decodeJson(const JsonReader& reader, JsonTag<DirectRelayPendingRequest>) {
  DirectRelayPendingRequest pending;
  pending.requestID = reader.decode<std::string>("requestID");
  pending.method = reader.decode<std::string>("method");
  pending.originPath = reader.decode<std::string>("originPath");
  pending.query = reader.decodeIfPresent<std::string>("query");
  for (const auto& [name, value] : reader["headers"].members()) pending.headers[std::string(name)] = value.get<std::string>();
  pending.bodyBase64 = reader.decodeIfPresent<std::string>("bodyBase64");
  return pending;
}

// The header object is built with the same format as the outer one, so both follow the same key
// order setting.
JsonValue encodeJson(const DirectRelayOriginResponse& response, const JsonFormat& format) {
  JsonObjectBuilder headers(format);
  for (const auto& [name, value] : response.headers) headers.add(name, value);
  return JsonObjectBuilder(format)
      .add("status", response.status)
      .add("contentType", response.contentType)
      .add("headers", headers.build())
      .add("bodyBase64", response.bodyBase64)
      .build();
}

// The default loader's size limit reads configuration_, not the moved-from parameter; this relies
// on configuration_ being declared before dataLoader_. With the default 64 MiB the limit is
// 67108864 / 3 * 4 + 1048576 = 90527060 bytes. The loader sits in a shared_ptr because
// std::function needs a copyable callable. A clock passed in is kept by reference and must outlive
// the bridge.
DirectRelayOriginBridge::DirectRelayOriginBridge(DirectRelayOriginBridgeConfiguration configuration, Environment environment)
    : configuration_(std::move(configuration)),
      dataLoader_(environment.dataLoader
                      ? std::move(environment.dataLoader)
                      : [loader = std::make_shared<URLLoader>(
                             URLSession::Settings{std::chrono::seconds(60), 4},
                             // Room for the base64 and JSON around the largest request.
                             configuration_.maxBodyBytes / 3 * 4 + (std::size_t{1} << 20))](
                            const URLRequest& request, std::chrono::milliseconds timeout, std::stop_token stop) {
                          return loader->load(request, timeout, std::move(stop));
                        }),
      clock_(environment.clock ? *environment.clock : SystemClock::shared()) {}

// The loop must have ended before members are destroyed: those declared after task_, such as
// lastError_, go first, and the loop still writes to them.
DirectRelayOriginBridge::~DirectRelayOriginBridge() { stop(); }

void DirectRelayOriginBridge::start() {
  std::lock_guard guard(lock_);
  if (task_) return;
  running_ = true;
  // A new semaphore for each run keeps a signal meant for an earlier run from cutting a pause in
  // this one.
  pauseCut_ = std::make_shared<Semaphore>();
  // The new thread first takes lock_ in runLoop, so it waits there until start() returns.
  task_.emplace([this](std::stop_token stop) { runLoop(stop); });
}

// Must not be called from the loop's own thread, which would then join itself. Without a running
// task it does nothing more than clear the flag.
void DirectRelayOriginBridge::stop() {
  std::optional<std::jthread> task;
  std::shared_ptr<Semaphore> pauseCut;
  {
    std::lock_guard guard(lock_);
    // Taking the task out under the lock gives it to one caller. A second stop() at the same time
    // finds none and returns, possibly before the loop has ended.
    task.swap(task_);
    pauseCut = pauseCut_;
    running_ = false;
  }
  if (!task) return;
  // Done without lock_, because the loop needs that lock to record its last result and the join
  // would otherwise deadlock. The stop request comes before the signal, so a loop woken from its
  // pause sees it and does not poll again.
  task->request_stop();
  pauseCut->signal();
  task->join();
}

bool DirectRelayOriginBridge::isRunning() const {
  std::lock_guard guard(lock_);
  return running_;
}

DirectRelayOriginBridgeStatus DirectRelayOriginBridge::status(bool enabled) const {
  std::lock_guard guard(lock_);
  DirectRelayOriginBridgeStatus status;
  status.enabled = enabled;
  status.running = running_;
  status.relayBaseURL = configuration_.relayBaseURL;
  status.tunnelID = configuration_.tunnelID;
  status.targetDeviceID = configuration_.targetDeviceID;
  status.localOriginBaseURL = configuration_.localOriginBaseURL;
  status.bridgedRequestCount = bridgedRequestCount_;
  status.lastRequestID = lastRequestID_;
  status.lastError = lastError_;
  return status;
}

void DirectRelayOriginBridge::runLoop(const std::stop_token& stop) {
  std::shared_ptr<Semaphore> pauseCut;
  {
    std::lock_guard guard(lock_);
    pauseCut = pauseCut_;
  }
  while (!stop.stop_requested()) {
    std::optional<std::string> failure;
    try {
      pollOnce(stop);
    } catch (const std::exception& error) {
      // Kept local until the lock is taken below. After a successful poll it stays empty, and
      // storing it clears the previous error.
      failure = error.what();
    }
    {
      std::lock_guard guard(lock_);
      lastError_ = std::move(failure);
    }
    // Skips the pause when stop arrived during the poll, so join() returns sooner.
    if (stop.stop_requested()) break;
    clock_.waitFor(*pauseCut, configuration_.pollInterval);
  }
}

// The tunnel ID is escaped before joining, so "a/b" stays one segment, "a%2Fb", and cannot change
// the route.
std::string DirectRelayOriginBridge::nextURL(const DirectRelayOriginBridgeConfiguration& configuration) {
  auto parts = relayComponents(configuration);
  parts.percentEncodedPath = DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(parts.percentEncodedPath),
                                                         "kestrova-relay/v1/bridge", escapedIdentifier(configuration.tunnelID),
                                                         "next"});
  parts.percentEncodedQuery = URLComponents::encodedQuery({{"targetDeviceID", configuration.targetDeviceID}});
  return formed(parts, configuration.relayBaseURL);
}

std::string DirectRelayOriginBridge::responseURL(const DirectRelayOriginBridgeConfiguration& configuration,
                                                 const std::string& requestID) {
  auto parts = relayComponents(configuration);
  parts.percentEncodedPath = DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(parts.percentEncodedPath),
                                                         "kestrova-relay/v1/bridge", escapedIdentifier(configuration.tunnelID),
                                                         "responses", escapedIdentifier(requestID)});
  return formed(parts, configuration.relayBaseURL);
}

bool DirectRelayOriginBridge::isForwardableOriginHeader(std::string_view name) {
  // The origin policy is asked first, so a name it blocks stays out even if it is also in the
  // forwarded list.
  if (DirectRelayOriginPolicy::isBlockedRequestHeader(name)) return false;
  const std::string lower = AsciiText::lowercased(name);
  return std::any_of(std::begin(forwardedRequestHeaders), std::end(forwardedRequestHeaders),
                     [&](std::string_view allowed) { return AsciiText::lowercased(allowed) == lower; });
}

// Used for the two relay calls only; replay() does not call it, so the bridge token is not added
// to origin requests.
void DirectRelayOriginBridge::applyBridgeAuthorization(URLRequest& request) const {
  if (configuration_.bridgeToken && !configuration_.bridgeToken->empty()) {
    request.headers.emplace_back("X-Kestrova-Relay-Bridge-Authorization", "Bearer " + *configuration_.bridgeToken);
  }
}

void DirectRelayOriginBridge::pollOnce(std::stop_token stop) {
  URLRequest poll;
  poll.url = nextURL(configuration_);
  applyBridgeAuthorization(poll);
  const URLLoadResult polled = dataLoader_(poll, configuration_.requestTimeout, stop);
  // No request is waiting. This counts as a successful poll but leaves the bridged count and last
  // request ID alone.
  if (polled.response.status == 204) return;
  if (polled.response.status != 200) throw DirectRelayOriginBridgeError::invalidRelayStatus(polled.response.status);
  const auto pending = Json::decode<DirectRelayPendingRequest>(textOf(polled.body), kRelayFormat);

  // Does not throw for a failed replay, so the relay still gets an answer for this request ID and
  // its caller need not wait for a timeout.
  const DirectRelayOriginResponse answer = replayOrFail(pending, stop);
  URLRequest post;
  post.method = "POST";
  post.url = responseURL(configuration_, pending.requestID);
  post.headers.emplace_back("Content-Type", "application/json");
  applyBridgeAuthorization(post);
  post.body = bytesOf(Json::encode(answer, kRelayFormat));
  const URLLoadResult posted = dataLoader_(post, configuration_.requestTimeout, stop);
  if (posted.response.status < 200 || posted.response.status > 299) {
    throw DirectRelayOriginBridgeError::invalidRelayStatus(posted.response.status);
  }
  // Reached only after the relay accepted the answer with a 2xx status. A replay answered with 502
  // is therefore counted too, while a failed post is not, and this method does not retry it.
  std::lock_guard guard(lock_);
  ++bridgedRequestCount_;
  lastRequestID_ = pending.requestID;
}

DirectRelayOriginResponse DirectRelayOriginBridge::replayOrFail(const DirectRelayPendingRequest& pending,
                                                                const std::stop_token& stop) {
  try {
    return replay(pending, stop);
  } catch (const std::exception& error) {
    return DirectRelayOriginResponse{502, "text/plain", {},
                                     Base64::encode(bytesOf(std::string("local origin bridge error: ") + error.what() + "\n"))};
  }
}

DirectRelayOriginResponse DirectRelayOriginBridge::replay(const DirectRelayPendingRequest& pending,
                                                          const std::stop_token& stop) {
  // Methods are matched and sent in upper case, so "get" goes out as "GET"; the error keeps the
  // relay's spelling.
  const std::string method = AsciiText::uppercased(pending.method);
  if (std::find(std::begin(kSupportedMethods), std::end(kSupportedMethods), method) == std::end(kSupportedMethods)) {
    throw DirectRelayOriginBridgeError::unsupportedRelayMethod(pending.method);
  }
  // Checks the target as the relay sent it, before its slashes are trimmed and it is joined to the
  // origin's base path.
  DirectRelayOriginPolicy::validateOriginTarget(pending.originPath, pending.query);
  auto parts = URLComponents::parse(configuration_.localOriginBaseURL);
  if (!parts || parts->scheme.empty() || !parts->host) {
    throw DirectRelayOriginBridgeError::invalidURL(configuration_.localOriginBaseURL);
  }
  parts->percentEncodedPath = DirectRelayURLPath::joined(
      {DirectRelayURLPath::trimmedSlashes(parts->percentEncodedPath), DirectRelayURLPath::trimmedSlashes(pending.originPath)});
  // Replaces any query in the configured base URL; an empty relay query is treated as none.
  parts->percentEncodedQuery =
      pending.query && !pending.query->empty() ? pending.query : std::optional<std::string>();
  parts->percentEncodedFragment.reset();

  URLRequest request;
  request.method = method;
  request.url = formed(*parts, configuration_.localOriginBaseURL);
  for (const auto& [name, value] : pending.headers) {
    if (isForwardableOriginHeader(name)) request.headers.emplace_back(name, value);
  }
  if (pending.bodyBase64 && !pending.bodyBase64->empty()) {
    // Checked before decoding: the decoded body would be held whole.
    if (pending.bodyBase64->size() / 4 * 3 > configuration_.maxBodyBytes + 2) {
      throw std::length_error("request body exceeds " + std::to_string(configuration_.maxBodyBytes) + " bytes");
    }
    auto body = Base64::decode(*pending.bodyBase64);
    if (!body) throw DirectRelayOriginBridgeError::invalidResponse();
    if (body->size() > configuration_.maxBodyBytes) {
      throw std::length_error("request body exceeds " + std::to_string(configuration_.maxBodyBytes) + " bytes");
    }
    request.body = std::move(*body);
  }

  const URLLoadResult answer = dataLoader_(request, configuration_.requestTimeout, stop);
  // Measured on the raw body, before base64 adds about a third. Throwing here makes replayOrFail
  // send a 502 in place of the origin's answer.
  if (answer.body.size() > configuration_.maxBodyBytes) {
    throw std::length_error("response body exceeds " + std::to_string(configuration_.maxBodyBytes) + " bytes");
  }
  DirectRelayOriginResponse response;
  // The origin's status is passed on as it is, so a 404 from the origin reaches the relay as 404
  // and is no bridge failure.
  response.status = answer.response.status;
  response.contentType = headerValue(answer.response, "Content-Type").value_or("application/octet-stream");
  // Walks the fixed list, not the origin's headers, so other headers are dropped and the names go
  // out in the list's spelling and order.
  for (const std::string_view name : forwardedResponseHeaders) {
    const auto value = headerValue(answer.response, name);
    if (value && !value->empty()) response.headers.emplace_back(name, *value);
  }
  response.bodyBase64 = Base64::encode(answer.body);
  return response;
}

}  // namespace kestrova
