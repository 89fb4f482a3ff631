#pragma once
// Makers of the two kinds of Beast WebSocket task, each compiled in a file of its own.
#include <memory>

#include "platform/net/WebSocketTask.h"

namespace kestrova {

// A ws:// task over a bare TCP stream. Fails in resume() with badURL for any other scheme.
std::unique_ptr<WebSocketTask> makePlainBeastWebSocketTask(WebSocketRequest request);

// A wss:// task: TLS verified against the system's roots and the URL's host name.
std::unique_ptr<WebSocketTask> makeTLSBeastWebSocketTask(WebSocketRequest request);

}  // namespace kestrova
