// A stand-in for the relay service, for tests and benchmarks on one machine. It knows only what the
// agent's bridge and a phone expect of the relay, and speaks the tunnel's frames with its own codec,
// so that it checks the agent's rather than sharing its faults.
//
//   kestrova_relay_standin [--base /prefix] [--bridge-token T]... [--relay-token R]...
//                          [--enroll-token E]... [--target-device-id D] [--bridge-token-ttl S]
//                          [--poll-hold-ms N]
//
// Prints "listening on port N" once it accepts connections on 127.0.0.1. Routes:
//   GET  <base>/v2/tunnels/<tunnel>/bridge?targetDeviceID=...   WebSocket upgrade for the agent, with
//        "X-Kestrova-Relay-Bridge-Authorization: Bearer <token>" (401 without it, 403 for a token it
//        was not given); the newest bridge of a tunnel serves it.
//   ANY  <base>/v2/tunnels/<tunnel>/origin/<path>?<query>       a phone's request, with
//        "X-Kestrova-Relay-Authorization"; relayed as one stream, answered from its frames.
//   GET  /control/state                                          what the stand-in saw, as JSON
//   POST /control/credit?mode=immediate|trickle|withhold        response credit for new streams
//   POST /control/close?code=N | /control/bad-frame | /control/text | /control/pause-reading?ms=N
//   POST /control/ping?stream=S&seq=Q&payload=P | /control/frame?hex=H   frames of the test's own
//   POST <base>/v2/tunnels/<tunnel>/tokens        a token for {"scope":...,"ttlSeconds":N} to a holder
//        of an enrolment or bridge token ("X-Kestrova-Relay-Bridge-Authorization: Bearer <token>"):
//        200 {"token":"v1.<claims>.<sig>",...}; minted tokens are accepted from then on.
//   POST /control/mint?answer=201|revoked|500|slow[&ms=N]   the next token request's answer
//   POST /control/bridge-token-ttl?seconds=N   the lifetime of bridge tokens minted from now on
//   GET  /control/tokens   token requests seen (bodies, content type, whether "Authorization" came)
//   GET  <base>/kestrova-relay/v1/bridge/<tunnel>/next?targetDeviceID=...   the long-poll bridge's
//        poll: 200 with the oldest waiting phone request, or 204 after --poll-hold-ms
//   POST <base>/kestrova-relay/v1/bridge/<tunnel>/responses/<request>   its answer to one request
//   ANY  <base>/kestrova-relay/v1/tunnels/<tunnel>/<encoded origin>   a phone's request through the
//        long-poll tunnel, with "X-Kestrova-Relay-Authorization"; <encoded origin> is the origin path
//        and query with each segment percent-encoded ("changes%3Fsince%3D5")
//   POST <base>/v2/enroll        {"targetDeviceID": id} -> 201 {"tunnelID", "enrollToken"}, a new tunnel each time
//   POST /control/enroll?answer=created|ok|array|short-id|empty-id&delayMs=N   how later enrolments are answered
//   GET  /control/enrollments    {"count": n, "lastTargetDeviceID": id, "lastContentType": type}
//
// This file reads each request and sends it to its route; the routes live in the files beside it.
#include "relay_standin/connection.h"
#include "relay_standin/websocket_bridge.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

namespace kestrova::relay_standin {

Settings settings;

const std::string* Request::find(std::string_view name) const {
  // Field names compare as HTTP's do: ASCII letters in any case.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [fieldName, value] : fields) {
    if (fieldName.size() == name.size() &&
        std::equal(fieldName.begin(), fieldName.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return &value;
    }
  }
  return nullptr;
}

int socketOf(Connection& connection) { return connection.socket.native_handle(); }

void writeAll(Connection& connection, const std::string& bytes) {
  boost::asio::write(connection.socket, boost::asio::buffer(bytes));
}

void writeAll(Connection& connection, const std::vector<std::string_view>& chunks) {
  if (chunks.empty()) return;
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(chunks.size());
  for (const auto chunk : chunks) buffers.emplace_back(chunk.data(), chunk.size());
  boost::asio::write(connection.socket, buffers);
}

void answer(Connection& connection, int status, const std::string& body, const std::string& type) {
  writeAll(connection, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void serveConnection(tcp::socket socket) {
  Connection connection{std::move(socket)};
  try {
    // A relayed answer goes out as it arrives, head and body pieces apart: without this, Nagle holds
    // each piece until the phone has acknowledged the one before, as a real relay would not.
    connection.socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    http::read(connection.socket, buffer, parser);
    HttpRequest message = parser.release();
    // The routes see the request through plain types; the body moves, as it may be large.
    Request request{std::string(message.method_string()), {}, std::move(message.body())};
    for (const auto& field : message) request.fields.emplace_back(field.name_string(), field.value());
    const std::string target(message.target());
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    if (serveEnrollment(connection, request, path, queryItems(query))) return;
    if (path.starts_with("/control/")) return serveControl(connection, path, queryItems(query));
    const std::string longPollPrefix = settings.base + "/kestrova-relay/v1/";
    if (path.starts_with(longPollPrefix)) {
      const std::string rest = path.substr(longPollPrefix.size());
      const std::size_t kindEnd = rest.find('/');
      const std::size_t tunnelEnd = kindEnd == std::string::npos ? std::string::npos : rest.find('/', kindEnd + 1);
      if (tunnelEnd == std::string::npos) return answer(connection, 404, "not found");
      const std::string kind = rest.substr(0, kindEnd);
      const std::string tunnel = percentDecoded(rest.substr(kindEnd + 1, tunnelEnd - kindEnd - 1));
      if (kind == "bridge") return serveLongPollBridge(connection, request, tunnel, rest.substr(tunnelEnd));
      if (kind == "tunnels") {
        // The phone encodes its origin path with query segment by segment ("?" as %3F): decoded once,
        // the text is the origin's path and query as the phone signed them. The URL's own query is
        // the relay's, never the origin's.
        const std::string origin = percentDecoded(rest.substr(tunnelEnd));
        const std::size_t originQuestion = origin.find('?');
        return relayLongPollPhoneRequest(connection, request, tunnel, origin.substr(0, originQuestion),
                                         originQuestion == std::string::npos ? "" : origin.substr(originQuestion + 1));
      }
      return answer(connection, 404, "not found");
    }
    const std::string prefix = settings.base + "/v2/tunnels/";
    if (!path.starts_with(prefix)) return answer(connection, 404, "not found");
    const std::string rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return answer(connection, 404, "not found");
    const std::string tunnel = percentDecoded(rest.substr(0, slash));
    const std::string route = rest.substr(slash);
    if (route == "/bridge" && isWebSocketUpgrade(message)) {
      return acceptBridge(std::move(connection), message, tunnel, queryItems(query));
    }
    if (route.starts_with("/origin/")) return relayPhoneRequest(connection, request, tunnel, route.substr(7), query);
    if (route == "/tokens" && request.method == "POST") return serveTokens(connection, request, tunnel);
    answer(connection, 404, "not found");
  } catch (const std::exception& error) {
    std::cerr << "relay stand-in: " << error.what() << "\n";
  }
}

// Threads that serve one connection each and then wait for the next, rather than a thread started
// for every connection: a request is not held up by a thread's start, on the relayed road nor on
// the stand-in's own answers. There are as many as connections were served at once.
class ConnectionWorkers {
 public:
  void serve(tcp::socket socket) {
    {
      std::lock_guard lock(lock_);
      waiting_.push_back(std::move(socket));
      if (waiting_.size() > idle_) std::thread([this] { work(); }).detach();
    }
    // After the lock: a thread woken under it would only sleep again on it.
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::unique_lock lock(lock_);
      ++idle_;
      wake_.wait(lock, [this] { return !waiting_.empty(); });
      --idle_;
      tcp::socket socket = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      serveConnection(std::move(socket));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<tcp::socket> waiting_;
  std::size_t idle_ = 0;
};

}  // namespace

}  // namespace kestrova::relay_standin

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace standin = kestrova::relay_standin;
  using tcp = asio::ip::tcp;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string option = argv[index];
    const std::string value = argv[index + 1];
    if (option == "--base") {
      standin::settings.base = value == "/" ? "" : value;
    } else if (option == "--bridge-token") {
      standin::addBridgeToken(value);
    } else if (option == "--relay-token") {
      standin::addRelayToken(value);
    } else if (option == "--enroll-token") {
      standin::settings.enrollTokens.insert(value);
    } else if (option == "--target-device-id") {
      standin::settings.targetDeviceID = value;
    } else if (option == "--bridge-token-ttl") {
      standin::settings.bridgeTokenTTL = std::stoll(value);
    } else if (option == "--poll-hold-ms") {
      standin::settings.pollHold = std::chrono::milliseconds(std::stoi(value));
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  // The listener and the connections it accepts belong to a context that never runs: they are
  // served with blocking calls, and a socket of the running context would wake its thread (through
  // the reactor it is registered with) at every connection, request and close for nothing. Only a
  // bridge's socket moves over to the running context.
  asio::io_context blockingSockets;
  asio::io_context& io = standin::bridgeIOContext();
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(blockingSockets, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread ioThread([&io] { io.run(); });
  std::cout << "listening on port " << acceptor.local_endpoint().port() << std::endl;
  // Never destroyed: its detached threads may still run while the process exits.
  static auto* workers = new standin::ConnectionWorkers;
  for (;;) {
    tcp::socket socket(blockingSockets);
    boost::beast::error_code error;
    acceptor.accept(socket, error);
    if (error) break;
    workers->serve(std::move(socket));
  }
  work.reset();
  ioThread.join();
  return 0;
}
