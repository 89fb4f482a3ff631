// A phone's request through the agent's WebSocket bridge, relayed as one stream of frames.
#include "relay_standin/json_text.h"
#include "relay_standin/relay_standin.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

namespace kestrova::relay_standin {

using namespace std::chrono_literals;

std::string phoneAnswerHead(const std::string& headPayload) {
  const nlohmann::json answerHead = parseJson(headPayload);
  std::string text = "HTTP/1.1 " + std::to_string(answerHead["status"].get<int>()) + " X\r\n";
  for (const auto& [name, value] : answerHead["headers"].items()) text += name + ": " + value.get<std::string>() + "\r\n";
  if (answerHead.contains("contentLength")) text += "Content-Length: " + std::to_string(answerHead["contentLength"].get<std::int64_t>()) + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

namespace {

// Whether frames [0, end) are a head and bodies under 64 KiB together.
bool shortAnswerStart(const std::deque<Frame>& frames, std::size_t end) {
  if (end == 0 || frames.front().type != responseHead) return false;
  std::size_t bodyBytes = 0;
  for (std::size_t index = 1; index < end; ++index) {
    if (frames[index].type != responseBody) return false;
    bodyBytes += frames[index].payload.size();
  }
  return bodyBytes < 65'536;
}

bool bridgeMayAnswer(const PhoneStream& stream) {
  return stream.phoneSocket >= 0 && !stream.answerTaken && !stream.answeredByBridge;
}

}  // namespace

bool mayBecomeWholeShortAnswer(const PhoneStream& stream) {
  return bridgeMayAnswer(stream) && shortAnswerStart(stream.frames, stream.frames.size());
}

void answerPhoneFromBridge(PhoneStream& stream) {
  if (!bridgeMayAnswer(stream) || stream.frames.size() < 2 || stream.frames.back().type != responseEnd ||
      !shortAnswerStart(stream.frames, stream.frames.size() - 1)) {
    return;
  }
  std::string text;
  try {
    text = phoneAnswerHead(stream.frames.front().payload);
  } catch (const std::exception&) {
    return;  // the phone's thread answers as it would
  }
  for (std::size_t index = 1; index + 1 < stream.frames.size(); ++index) text += stream.frames[index].payload;
  const ssize_t sent = ::send(stream.phoneSocket, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  stream.unsent = text.substr(sent > 0 ? static_cast<std::size_t>(sent) : 0);
  stream.answeredByBridge = true;
  stream.frames.clear();
}

// Head, body frames within the agent's request credit, end; then the answer's frames as an HTTP
// answer, with response credit granted as the mode says.
void relayPhoneRequest(Connection& connection, const Request& request, const std::string& tunnel,
                       const std::string& originPath, const std::string& query) {
  if (!phoneAuthorized(request)) return answer(connection, 401, "relay token required");
  const auto bridge = newestBridge(tunnel);
  if (!bridge || !bridge->alive()) return answer(connection, 503, "tunnel offline");
  const std::string mode = creditMode();
  const std::int64_t initialWindow = mode == "immediate" ? 4'194'304 : mode == "trickle" ? 65'536 : 0;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.fields) {
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    headers[name] = value;
  }
  nlohmann::json head = {{"v", 1}, {"method", request.method}, {"originPath", originPath},
                         {"query", query}, {"headers", headers}, {"window", initialWindow}};
  if (!request.body.empty()) head["contentLength"] = request.body.size();

  const std::uint32_t id = bridge->nextStreamID();
  const auto stream = bridge->openStream(id);
  {
    std::lock_guard lock(stream->lock);
    stream->phoneSocket = socketOf(connection);
  }
  std::uint32_t seq = 1;
  const std::string& body = request.body;
  // A request without a body is one hand-over to the socket: head and end together.
  if (body.empty()) {
    bridge->sendFrames({Frame{requestHead, id, 0, jsonText(head)}, Frame{requestEnd, id, seq, {}}});
  } else {
    bridge->sendFrame(Frame{requestHead, id, 0, jsonText(head)});
  }
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t length = std::min<std::size_t>(1'048'576, body.size() - at);
    {
      std::unique_lock lock(stream->lock);
      stream->changed.wait_for(lock, 60s, [&] { return stream->requestCredit >= 1 || stream->bridgeGone; });
      stream->requestCredit -= static_cast<std::int64_t>(length);
    }
    bridge->sendFrame(Frame{requestBody, id, seq++, body.substr(at, length)});
    at += length;
  }
  if (!body.empty()) bridge->sendFrame(Frame{requestEnd, id, seq, {}});

  bool headSent = false;
  try {
    for (bool ended = false; !ended;) {
      std::deque<Frame> frames;
      std::optional<std::string> unsent;  // set once the bridge's thread has answered the phone
      {
        std::unique_lock lock(stream->lock);
        const auto ready = [&] { return !stream->frames.empty() || stream->bridgeGone || stream->answeredByBridge; };
        if (!stream->changed.wait_for(lock, 120s, ready) || (stream->frames.empty() && !stream->answeredByBridge)) {
          lock.unlock();
          if (!headSent) answer(connection, 504, "no answer through the tunnel");
          break;
        }
        if (stream->answeredByBridge) {
          unsent = std::move(stream->unsent);
        } else {
          frames.swap(stream->frames);
          stream->answerTaken = true;
        }
      }
      if (unsent) {
        writeAll(connection, *unsent);
        break;
      }
      // Short chunks for the phone gather into one write (a short answer's head and body
      // together); from 64 KiB on they go out at once, each body's credit right after it, so that a
      // long answer keeps flowing. An answer that has ended needs no more credit.
      std::string headText;
      std::vector<std::string_view> toPhone;
      std::vector<std::string*> bodies;
      std::size_t gathered = 0;
      const auto flush = [&](bool grantCredit) {
        writeAll(connection, toPhone);
        toPhone.clear();
        gathered = 0;
        for (std::string* payload : bodies) {
          const auto length = static_cast<std::uint32_t>(payload->size());
          bridge->recycle(std::move(*payload));
          if (!grantCredit) continue;
          if (mode == "trickle") std::this_thread::sleep_for(5ms);
          if (mode != "withhold") bridge->sendFrame(Frame{window, id, 0, windowPayload(length)});
        }
        bodies.clear();
      };
      for (auto& frame : frames) {
        if (frame.type == responseHead) {
          headText = phoneAnswerHead(frame.payload);
          toPhone.push_back(headText);
          gathered += headText.size();
          headSent = true;
        } else if (frame.type == responseBody) {
          toPhone.push_back(frame.payload);
          bodies.push_back(&frame.payload);
          gathered += frame.payload.size();
          if (gathered >= 65'536) flush(true);
        } else if (frame.type == responseEnd) {
          ended = true;
          break;
        } else if (frame.type == errorFrame) {
          flush(false);
          if (!headSent) answer(connection, 502, frame.payload, "application/json");
          ended = true;
          break;
        }
      }
      flush(!ended);
    }
  } catch (const std::exception&) {
    // The phone went away: the agent stops the stream.
    bridge->sendFrame(Frame{errorFrame, id, 0, R"({"code":"cancelled"})"});
  }
  {
    // The socket closes once this returns: the bridge's thread must not write to it any more.
    std::lock_guard lock(stream->lock);
    stream->phoneSocket = -1;
  }
  bridge->closeStream(id);
}

}  // namespace kestrova::relay_standin
