// The hand-over from the WebSocket handshake to the running bridge. The stream is only declared
// here: each of the two files instantiates the part of it that it drives.
#pragma once

#include "relay_standin/relay_standin.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

namespace kestrova::relay_standin {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The context whose one thread drives every bridge; main runs it.
boost::asio::io_context& bridgeIOContext();

// Makes `ws`, whose handshake is done, the newest bridge of `tunnel` and starts reading it.
void startBridge(WebSocket&& ws, const std::string& tunnel);

}  // namespace kestrova::relay_standin
