/*
 * Wraps a connected descriptor in an OpenSSL BIO whose callbacks go straight to send and recv. One
 * method table, built on first use, serves every BIO made here, while the descriptor travels
 * inside each BIO's data pointer. A call that would block or was interrupted still returns -1, and
 * the retry flag alone tells OpenSSL that it may be repeated.
 */
#include "platform/net/NoSignalSocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace kestrova {
namespace {

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(socketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(socketOf(bio), data, static_cast<std::size_t>(length), 0);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

// Nothing is buffered here, so a flush has already succeeded; a 0 would make OpenSSL's handshake
// fail.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* const made = [] {
    BIO_METHOD* methods = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestrova socket");
    if (methods != nullptr) {
      BIO_meth_set_write(methods, bioWrite);
      BIO_meth_set_read(methods, bioRead);
      BIO_meth_set_ctrl(methods, bioControl);
      BIO_meth_set_create(methods, bioCreate);
    }
    return methods;
  }();
  return made;
}

}  // namespace

BIO* NoSignalSocketBio::make(int fd) {
  if (method() == nullptr) return nullptr;
  BIO* bio = BIO_new(method());
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

}  // namespace kestrova
