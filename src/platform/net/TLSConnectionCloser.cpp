#include "platform/net/TLSConnectionCloser.h"

#include <cerrno>

namespace kestrova {
namespace {

// Ends the sending side with close_notify and then the socket's shutdown; a connection closer that
// goes away first cancels it, so that whoever else holds it sees it fail.
class TLSClosing final : public SocketCloser::Connection {
 public:
  explicit TLSClosing(std::shared_ptr<TLSSocket> connection) : connection_(std::move(connection)) {}
  int fd() const override { return connection_->fd(); }
  Step endSending() override {
    switch (connection_->finishWriting()) {
      case TLSSocket::Outcome::done: return Step::done;
      case TLSSocket::Outcome::timedOut: return Step::again;
      case TLSSocket::Outcome::closed:
      case TLSSocket::Outcome::failed: return Step::failed;
    }
    return Step::failed;
  }
  // The plaintext the peer's records carry, as the request engine counts a body it left unread:
  // counting the records' bytes instead would need their sizes, which only the peer chose.
  ssize_t dropReceived(std::uint8_t* sink, std::size_t size) override {
    // A deadline already past: what is there is taken, nothing is waited for.
    const auto received = connection_->receiveInto(sink, size, std::chrono::steady_clock::time_point{});
    switch (received.outcome) {
      case TLSSocket::Outcome::done: return static_cast<ssize_t>(received.count);
      case TLSSocket::Outcome::closed: return 0;
      case TLSSocket::Outcome::timedOut: errno = EAGAIN; return -1;
      case TLSSocket::Outcome::failed: break;
    }
    errno = EIO;
    return -1;
  }
  void abandon() override { connection_->cancel(); }

 private:
  const std::shared_ptr<TLSSocket> connection_;
};

}  // namespace

TLSConnectionCloser::TLSConnectionCloser(std::chrono::milliseconds closeTimeout)
    : closer_(closeTimeout, SocketCloser::noDiscardLimit, "lan-api.closer") {}

void TLSConnectionCloser::close(std::shared_ptr<TLSSocket> connection, std::size_t stillToCome) {
  if (!connection) return;
  closer_.close(std::make_unique<TLSClosing>(std::move(connection)), stillToCome);
}

}  // namespace kestrova
