// The long-poll tunnel: phone requests wait in a queue until a poll takes them, then for the answer
// the bridge posts.
#include "relay_standin/json_text.h"
#include "relay_standin/relay_standin.h"

#include <nlohmann/json.hpp>

namespace kestrova::relay_standin {

using namespace std::chrono_literals;

namespace {

// One phone request on its way through the tunnel: a poll sends out pending, and the bridge's post
// fills answer. The queue or the in-flight map shares it with the waiting phone thread.
struct LongPollExchange {
  nlohmann::json pending;
  std::optional<nlohmann::json> answer;
};
std::mutex longPollLock;
// Polls waiting for a request and phone threads waiting for an answer share this one condition, so
// wake-ups use notify_all: notify_one could wake a thread whose own condition is still false.
std::condition_variable longPollChanged;
std::map<std::string, std::deque<std::shared_ptr<LongPollExchange>>> longPollQueues;
// Keyed by request ID alone, across tunnels, which works because the IDs come from one counter.
std::map<std::string, std::shared_ptr<LongPollExchange>> longPollInFlight;
int longPollCount = 0;
int longPollRequestCount = 0;

}  // namespace

int longPollPolls() {
  std::lock_guard lock(longPollLock);
  return longPollCount;
}

void serveLongPollBridge(Connection& connection, const Request& request, const std::string& tunnel,
                         const std::string& route) {
  if (!bridgeAuthorized(request)) return answer(connection, 403, "bridge token refused");
  if (route == "/next") {
    std::unique_lock lock(longPollLock);
    ++longPollCount;
    // The reference stays good while the wait gives up the lock: map entries do not move when
    // others are added, and no queue is erased here.
    auto& queue = longPollQueues[tunnel];
    if (!longPollChanged.wait_for(lock, settings.pollHold, [&] { return !queue.empty(); })) {
      lock.unlock();
      // Written out by hand because answer() would add Content-Type and Content-Length, which a
      // 204 has no use for.
      return writeAll(connection, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
    const auto exchange = queue.front();
    queue.pop_front();
    // Filed under the same lock that took it off the queue and before the poll is answered, so the
    // bridge's post can find it.
    longPollInFlight[exchange->pending["requestID"].get<std::string>()] = exchange;
    lock.unlock();
    return answer(connection, 200, jsonText(exchange->pending), "application/json");
  }
  if (route.starts_with("/responses/") && request.method == "POST") {
    // 11 is the length of "/responses/": "/responses/lp-3" leaves "lp-3".
    const std::string requestID = percentDecoded(route.substr(11));
    nlohmann::json posted;
    try {
      // Parsed before the lookup, so a body that is not JSON leaves the request in flight and the
      // bridge can post again.
      posted = parseJson(request.body);
    } catch (const std::exception&) {
      return answer(connection, 400, "not JSON");
    }
    {
      std::lock_guard lock(longPollLock);
      const auto entry = longPollInFlight.find(requestID);
      if (entry == longPollInFlight.end()) return answer(connection, 404, "no such request");
      entry->second->answer = posted;
      // The phone thread still holds the exchange; a second post for this ID now gets 404.
      longPollInFlight.erase(entry);
    }
    longPollChanged.notify_all();
    return answer(connection, 200, "ok");
  }
  answer(connection, 404, "not found");
}

void relayLongPollPhoneRequest(Connection& connection, const Request& request, const std::string& tunnel,
                               const std::string& originPath, const std::string& query) {
  if (!phoneAuthorized(request)) return answer(connection, 401, "relay token required");
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.fields) {
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    // A field name sent twice keeps its last value.
    headers[name] = value;
  }
  auto exchange = std::make_shared<LongPollExchange>();
  {
    std::lock_guard lock(longPollLock);
    // The counter rises under the lock, so IDs are unique; the first is "lp-1".
    exchange->pending = {{"requestID", "lp-" + std::to_string(++longPollRequestCount)}, {"method", request.method},
                         {"originPath", originPath}, {"headers", headers}};
    if (!query.empty()) exchange->pending["query"] = query;
    if (!request.body.empty()) exchange->pending["bodyBase64"] = base64(request.body, false);
    longPollQueues[tunnel].push_back(exchange);
  }
  longPollChanged.notify_all();
  std::unique_lock lock(longPollLock);
  // The answer may arrive before this thread takes the lock again. The predicate is checked before
  // sleeping, so that wake-up is not missed.
  if (!longPollChanged.wait_for(lock, 120s, [&] { return exchange->answer.has_value(); })) {
    lock.unlock();
    return answer(connection, 504, "no answer through the tunnel");
  }
  // Copied so that decoding and the write to the phone happen without the lock.
  const nlohmann::json posted = *exchange->answer;
  lock.unlock();
  const auto body = unbase64(posted.value("bodyBase64", ""));
  if (!body) return answer(connection, 502, "the bridge's body is not base64");
  std::string head = "HTTP/1.1 " + std::to_string(posted["status"].get<int>()) + " X\r\nContent-Type: " +
                     posted.value("contentType", "") + "\r\n";
  for (const auto& [name, value] : posted["headers"].items()) head += name + ": " + value.get<std::string>() + "\r\n";
  // The length counts the decoded bytes, not the base64 text.
  writeAll(connection, head + "Content-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body);
}

}  // namespace kestrova::relay_standin
