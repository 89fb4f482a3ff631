// The test's controls of the WebSocket tunnel (/control/...), and what the stand-in observed for
// GET /control/state.
#include "relay_standin/json_text.h"
#include "relay_standin/relay_standin.h"

#include <nlohmann/json.hpp>

namespace kestrova::relay_standin {

namespace {

// The note functions write these fields and serveControl and creditMode read them, each holding
// lock for the whole access. Counters only grow, the last values are overwritten and the arrays
// are appended to. Nothing here resets them, so a test that shares the process with an earlier one
// has to compare against a state it read before.
struct Observations {
  std::mutex lock;
  int bridgesAccepted = 0;
  int handshakesRefused = 0;
  std::string lastTargetDeviceID;
  int lastCloseCode = 0;
  std::string lastCloseReason;
  int pongs = 0;
  // Stays JSON null until the first pong is noted, and the state answer shows it that way.
  nlohmann::json lastPong;
  nlohmann::json errorFrames = nlohmann::json::array();
  nlohmann::json unexpected = nlohmann::json::array();
  std::string creditMode = "immediate";
};

Observations observed;

}  // namespace

void noteHandshakeRefused() {
  std::lock_guard lock(observed.lock);
  ++observed.handshakesRefused;
}

void noteBridgeAccepted(const std::string& targetDeviceID) {
  std::lock_guard lock(observed.lock);
  ++observed.bridgesAccepted;
  observed.lastTargetDeviceID = targetDeviceID;
}

void noteBridgeClosed(int code, const std::string& reason) {
  std::lock_guard lock(observed.lock);
  observed.lastCloseCode = code;
  observed.lastCloseReason = reason;
}

void notePong(const Frame& frame) {
  std::lock_guard lock(observed.lock);
  ++observed.pongs;
  observed.lastPong = {{"streamID", frame.streamID}, {"seq", frame.seq}, {"payload", frame.payload}};
}

void noteErrorFrame(const Frame& frame) {
  std::lock_guard lock(observed.lock);
  observed.errorFrames.push_back({{"streamID", frame.streamID}, {"payload", frame.payload}});
}

void noteUnexpected(const std::string& what) {
  std::lock_guard lock(observed.lock);
  observed.unexpected.push_back(what);
}

// Returns a copy made under the lock, so the caller can use it while a control request changes the
// mode.
std::string creditMode() {
  std::lock_guard lock(observed.lock);
  return observed.creditMode;
}

void serveControl(Connection& connection, const std::string& path, const std::map<std::string, std::string>& query) {
  // Looked up once, so the check in need and the later call act on the same bridge even if a newer
  // one connects meanwhile.
  const auto bridge = newestBridge();
  // On false the 409 is already sent, so the caller must return without answering again.
  const auto need = [&]() -> bool {
    if (bridge) return true;
    answer(connection, 409, "no bridge");
    return false;
  };
  if (path == "/control/state") {
    nlohmann::json state;
    {
      // Held only while the fields are copied into state; serializing and answering happen after
      // its release, so the note functions don't wait for them.
      std::lock_guard lock(observed.lock);
      state = {{"connected", bridge != nullptr}, {"bridgesAccepted", observed.bridgesAccepted},
               {"handshakesRefused", observed.handshakesRefused}, {"lastTargetDeviceID", observed.lastTargetDeviceID},
               {"lastCloseCode", observed.lastCloseCode}, {"lastCloseReason", observed.lastCloseReason},
               {"pongs", observed.pongs}, {"lastPong", observed.lastPong}, {"errorFrames", observed.errorFrames},
               {"unexpected", observed.unexpected}};
    }
    return answer(connection, 200, jsonText(state), "application/json");
  }
  if (serveTokenControl(connection, path, query)) return;
  if (path == "/control/credit") {
    std::lock_guard lock(observed.lock);
    // Leaving out mode restores "immediate"; another value is stored unchecked.
    observed.creditMode = query.count("mode") ? query.at("mode") : "immediate";
  } else if (path == "/control/close") {
    if (!need()) return;
    bridge->close(std::stoi(query.at("code")));
  } else if (path == "/control/bad-frame") {
    if (!need()) return;
    bridge->sendMessage("this is no frame", true);
  } else if (path == "/control/text") {
    if (!need()) return;
    bridge->sendMessage("hello", false);
  } else if (path == "/control/pause-reading") {
    if (!need()) return;
    bridge->pauseReading(std::chrono::milliseconds(std::stoi(query.at("ms"))));
  } else if (path == "/control/ping") {
    if (!need()) return;
    bridge->sendFrame(Frame{ping, static_cast<std::uint32_t>(std::stoul(query.at("stream"))),
                            static_cast<std::uint32_t>(std::stoul(query.at("seq"))), query.at("payload")});
  } else if (path == "/control/frame") {
    if (!need()) return;
    const std::string& hex = query.at("hex");
    std::string bytes;
    // Each pair of hex digits becomes one byte: "0aff" gives 0x0a and 0xff. A last unpaired digit
    // is dropped, so "0af" gives only 0x0a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    bridge->sendMessage(bytes, true);
  } else {
    return answer(connection, 404, "unknown control route");
  }
  // Shared by the branches that didn't return early, after their action was called.
  answer(connection, 200, "ok");
}

}  // namespace kestrova::relay_standin
