// The connection of one request as Asio and Beast see it, for the two files that need them: the
// dispatcher, which reads requests, and the WebSocket bridge, which takes connections over.
#pragma once

#include "relay_standin/relay_standin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kestrova::relay_standin {

struct Connection {
  boost::asio::ip::tcp::socket socket;
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

bool isWebSocketUpgrade(const HttpRequest& request);

// GET <base>/v2/tunnels/<tunnel>/bridge: makes the connection the tunnel's newest bridge, or answers
// 401 or 403 without a known bridge token.
void acceptBridge(Connection connection, const HttpRequest& request, const std::string& tunnel,
                  const std::map<std::string, std::string>& query);

}  // namespace kestrova::relay_standin
