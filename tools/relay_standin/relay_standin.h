// What the relay stand-in's files share: the settings, a request as read, the connection to answer
// on, the agent's bridge of a tunnel, what the stand-in observed, its tokens and its routes. Plain
// standard types only, so that a file parses Boost or JSON only if it uses them itself.
#pragma once

#include "relay_standin/frame_codec.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::relay_standin {

// From the command line; main sets them before the first connection.
struct Settings {
  std::string base;
  std::set<std::string> enrollTokens;
  std::string targetDeviceID = "mac-1";
  std::int64_t bridgeTokenTTL = 3600;  // guarded by the token routes' lock once connections come
  std::chrono::milliseconds pollHold{1000};
};

extern Settings settings;

// Texts of URLs and bodies.
std::string percentDecoded(const std::string& text);
std::map<std::string, std::string> queryItems(const std::string& query);
std::string base64(const std::string& bytes, bool url);  // url: the URL alphabet, without padding
std::optional<std::string> unbase64(const std::string& text);  // standard alphabet, padded

// A request as read: its fields in the order the HTTP parser keeps them, names as they came.
struct Request {
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The value of the first field of that name in any letter case; null when none came.
  const std::string* find(std::string_view name) const;
};

// The TCP connection a request came on; only the files that speak Asio see into it.
struct Connection;

// Both throw when the peer has gone.
// The socket under the connection, for a write that must not block.
int socketOf(Connection& connection);
void writeAll(Connection& connection, const std::string& bytes);
// The chunks in order, handed to the socket together; nothing happens for none.
void writeAll(Connection& connection, const std::vector<std::string_view>& chunks);
void answer(Connection& connection, int status, const std::string& body, const std::string& type = "text/plain");

// One phone request in flight: the frames the agent sent for it, and the request credit it gave.
struct PhoneStream {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Frame> frames;
  std::int64_t requestCredit = 4'194'304;
  bool bridgeGone = false;
  // The phone's socket while the phone's thread serves it: as long as that thread has taken none
  // of the answer's frames, a whole short answer is written to it from the bridge's thread the
  // moment its end arrives, as an event-driven relay would, rather than after a wake-up of the
  // phone's thread. What the socket did not take at once is left in `unsent` for that thread.
  int phoneSocket = -1;
  bool answerTaken = false;
  bool answeredByBridge = false;
  std::string unsent;
};

// Writes the whole short answer among `stream`'s frames to its phone when the rules above let the
// bridge's thread do it; call under the stream's lock as a frame arrives.
void answerPhoneFromBridge(PhoneStream& stream);
// Whether the frames waiting are the start of an answer that the bridge's thread may yet write
// whole (a head, bodies under 64 KiB together, no end yet); under the stream's lock.
bool mayBecomeWholeShortAnswer(const PhoneStream& stream);

// The phone's answer for a relayed head: status line, fields and "Connection: close".
std::string phoneAnswerHead(const std::string& headPayload);

// The agent's WebSocket for one tunnel. Callable from any thread: sending only queues.
class Bridge {
 public:
  virtual ~Bridge() = default;

  virtual bool alive() const = 0;
  virtual void sendMessage(std::string bytes, bool binary) = 0;
  void sendFrame(const Frame& frame) { sendMessage(encodeFrame(frame), true); }
  // The frames as binary messages in order, handed to the socket together.
  virtual void sendFrames(const std::vector<Frame>& frames) = 0;
  virtual void close(int code) = 0;
  // Reads nothing, and so answers no WebSocket ping, for `pause`.
  virtual void pauseReading(std::chrono::milliseconds pause) = 0;

  // The agent's frames of stream `id` go to the returned stream until closeStream(id).
  virtual std::shared_ptr<PhoneStream> openStream(std::uint32_t id) = 0;
  virtual void closeStream(std::uint32_t id) = 0;
  virtual std::uint32_t nextStreamID() = 0;
  // A payload the stand-in is done with: its memory takes a later frame of the agent's, so that a
  // long answer does not cost fresh pages for every frame.
  virtual void recycle(std::string payload) = 0;
};

// The bridge of `tunnel` (alive or not), or with no tunnel named the first live one; null if none.
std::shared_ptr<Bridge> newestBridge(const std::string& tunnel = {});

// What the stand-in saw, for GET /control/state.
void noteHandshakeRefused();
void noteBridgeAccepted(const std::string& targetDeviceID);
void noteBridgeClosed(int code, const std::string& reason);
void notePong(const Frame& frame);
void noteErrorFrame(const Frame& frame);
void noteUnexpected(const std::string& what);
std::string creditMode();  // "immediate", "trickle" or "withhold": response credit for new streams

// Tokens given on the command line and minted since.
void addBridgeToken(const std::string& token);
void addRelayToken(const std::string& token);
bool knownBridgeToken(const std::string& token);
// A phone names a relay token it was given; before any relay token exists, any value passes.
bool phoneAuthorized(const Request& request);
// "X-Kestrova-Relay-Bridge-Authorization: Bearer <a known bridge token>".
bool bridgeAuthorized(const Request& request);

// Routes. Each answers on the connection; those returning bool answer only when they return true.
void serveControl(Connection& connection, const std::string& path, const std::map<std::string, std::string>& query);
bool serveTokenControl(Connection& connection, const std::string& path, const std::map<std::string, std::string>& query);
void serveTokens(Connection& connection, const Request& request, const std::string& tunnel);
void relayPhoneRequest(Connection& connection, const Request& request, const std::string& tunnel,
                       const std::string& originPath, const std::string& query);
void serveLongPollBridge(Connection& connection, const Request& request, const std::string& tunnel,
                         const std::string& route);
void relayLongPollPhoneRequest(Connection& connection, const Request& request, const std::string& tunnel,
                               const std::string& originPath, const std::string& query);
int longPollPolls();  // long polls seen so far
bool serveEnrollment(Connection& connection, const Request& request, const std::string& path,
                     const std::map<std::string, std::string>& query);

}  // namespace kestrova::relay_standin
