/*
 * Instantiates the WebSocket task template over a bare TCP stream and gives the caller sole
 * ownership.
 */
#include "platform/net/BeastWebSocketTask.h"
#include "platform/net/BeastWebSocketTaskMakers.h"

namespace kestrova {

std::unique_ptr<WebSocketTask> makePlainBeastWebSocketTask(WebSocketRequest request) {
  return std::make_unique<beast_websocket::BeastWebSocketTask<boost::beast::tcp_stream>>(std::move(request));
}

}  // namespace kestrova
