#include "platform/net/TLSConnectionCloser.h"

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
  void abandon() override { connection_->cancel(); }

 private:
  const std::shared_ptr<TLSSocket> connection_;
};

}  // namespace

TLSConnectionCloser::TLSConnectionCloser(std::chrono::milliseconds closeTimeout)
    : closer_(closeTimeout, SocketCloser::noDiscardLimit, "lan-api.closer") {}

void TLSConnectionCloser::close(std::shared_ptr<TLSSocket> connection, std::size_t stillToCome) {
  if (!connection) return;
  // At least one record per 16 KiB of plaintext, each with its header, content type and tag.
  constexpr std::size_t recordPlaintext = 16384;
  constexpr std::size_t recordOverhead = 5 + 1 + 16;
  const std::size_t onTheWire = stillToCome + (stillToCome + recordPlaintext - 1) / recordPlaintext * recordOverhead;
  closer_.close(std::make_unique<TLSClosing>(std::move(connection)), onTheWire);
}

}  // namespace kestrova
