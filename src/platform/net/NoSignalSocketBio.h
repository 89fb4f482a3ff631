#pragma once

#include <openssl/bio.h>

namespace kestrova {

// An OpenSSL source/sink BIO over a non-blocking socket whose every send carries MSG_NOSIGNAL: a
// peer that vanishes shows up as a failed write, never as a SIGPIPE, whatever the process does with
// that signal. Reads and writes that would block set the retry flags as the library expects; the
// socket is never closed by the BIO.
namespace NoSignalSocketBio {

// A new BIO over `fd`, or null when the library cannot make one.
BIO* make(int fd);

}  // namespace NoSignalSocketBio
}  // namespace kestrova
