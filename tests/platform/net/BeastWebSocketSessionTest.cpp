#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding/Base64.h"
#include "platform/net/WebSocketTask.h"

namespace kestrova {
namespace beast_websocket_session_test {

// A WebSocket server of the test's own on loopback, at the level of TCP reads: it answers one
// client's upgrade, then hands back what each of its reads of the socket returned.
class RawWebSocketPeer {
 public:
  RawWebSocketPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawWebSocketPeer() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/bridge"; }

  // Accepts the client and answers its upgrade.
  void acceptUpgrade() {
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) request += readOnce();
    const std::string keyField = "Sec-WebSocket-Key: ";
    const auto keyStart = request.find(keyField) + keyField.size();
    const std::string key = request.substr(keyStart, request.find("\r\n", keyStart) - keyStart);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + acceptValue(key) + "\r\n\r\n";
    (void)!::send(connection_, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  // The bytes of one read of the socket, as many as were there (at most 64 KiB).
  std::string readOnce() {
    char buffer[65536];
    const ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  // The payloads of the small masked binary frames in `bytes`, in order.
  static std::vector<std::string> payloads(const std::string& bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 6 <= bytes.size();) {
      const std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;  // under 126 here
      const std::string mask = bytes.substr(at + 2, 4);
      std::string payload = bytes.substr(at + 6, length);
      for (std::size_t index = 0; index < payload.size(); ++index) payload[index] ^= mask[index % 4];
      out.push_back(payload);
      at += 6 + length;
    }
    return out;
  }

 private:
  static std::string acceptValue(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return Base64::encode(ByteView(digest, size));
  }

  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
};

WebSocketMessage binary(const std::string& text) { return WebSocketMessage{WebSocketMessage::Kind::binary, bytesOf(text)}; }

// Messages handed over together reach the peer together, so its reader wakes once for them;
// messages of later calls follow them in order.
TEST(BeastWebSocketSession, MessagesQueuedTogetherReachThePeerInOneRead) {
  RawWebSocketPeer peer;
  std::promise<void> upgraded;
  std::thread server([&] {
    peer.acceptUpgrade();
    upgraded.set_value();
  });
  BeastWebSocketSession session;
  auto task = session.makeTask(WebSocketRequest{peer.url(), {}, std::chrono::seconds(10), 1024});
  task->resume();
  upgraded.get_future().wait();
  server.join();
  task->send(binary("first"));  // returns once written: the socket is open
  ASSERT_EQ(RawWebSocketPeer::payloads(peer.readOnce()), std::vector<std::string>{"first"});

  std::promise<std::string> firstRead;
  std::thread reader([&] { firstRead.set_value(peer.readOnce()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer waits in its read
  task->queueAll({binary("head"), binary("body"), binary("end")});
  EXPECT_EQ(RawWebSocketPeer::payloads(firstRead.get_future().get()), (std::vector<std::string>{"head", "body", "end"}));
  reader.join();

  const std::vector<WebSocketMessage> batch{binary("second head"), binary("second end")};
  task->sendAll(batch);
  task->send(binary("after"));
  std::string rest;
  while (RawWebSocketPeer::payloads(rest).size() < 3) rest += peer.readOnce();
  EXPECT_EQ(RawWebSocketPeer::payloads(rest), (std::vector<std::string>{"second head", "second end", "after"}));
  task->cancel(1000);
}

}  // namespace beast_websocket_session_test
}  // namespace kestrova
