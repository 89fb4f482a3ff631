// The agent's WebSocket handshake: the bridge token, then the upgrade, answered synchronously on
// the connection's own thread.
#include "relay_standin/connection.h"
#include "relay_standin/websocket_bridge.h"

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kestrova::relay_standin {

bool isWebSocketUpgrade(const HttpRequest& request) { return boost::beast::websocket::is_upgrade(request); }

void acceptBridge(Connection connection, const HttpRequest& request, const std::string& tunnel,
                  const std::map<std::string, std::string>& query) {
  const auto header = request.find("X-Kestrova-Relay-Bridge-Authorization");
  const std::string value = header == request.end() ? std::string() : std::string(header->value());
  int refusal = 0;
  if (!value.starts_with("Bearer ") || value.size() == 7) {
    refusal = 401;
  } else if (!knownBridgeToken(value.substr(7))) {
    refusal = 403;
  }
  if (refusal != 0) {
    noteHandshakeRefused();
    return answer(connection, refusal, refusal == 401 ? "bridge token required" : "bridge token refused");
  }
  connection.socket.set_option(boost::asio::ip::tcp::no_delay(true));  // frames go out as written, as a real relay's would
  // The bridge is driven on the running context, whose reactor must watch its socket.
  const auto protocol = connection.socket.local_endpoint().protocol();
  WebSocket ws(boost::asio::ip::tcp::socket(bridgeIOContext(), protocol, connection.socket.release()));
  ws.read_message_max(17 + 1'048'576 + 65'536);
  ws.auto_fragment(false);
  ws.accept(request);
  noteBridgeAccepted(query.count("targetDeviceID") ? query.at("targetDeviceID") : "");
  startBridge(std::move(ws), tunnel);
}

}  // namespace kestrova::relay_standin
