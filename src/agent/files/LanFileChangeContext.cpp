/*
 * Checks the shared parts once at route construction, then supplies each request's body and the
 * phone named in its answer.
 */
#include "agent/files/LanFileChangeContext.h"

#include <stdexcept>

#include "core/transport/DirectTransportRequestHeaders.h"

namespace kestrova {

void LanFileChangeContext::check() const {
  if (!origins || !writes || clock == nullptr) throw std::invalid_argument("the file change routes need origins, writes and a clock");
}

// Creating an item calls this for files only, after the existence test.
Bytes LanFileChangeContext::requestBody(const HTTPRequest& request) const {
  return security ? security->plaintextRequestBody(request) : request.body;
}

std::optional<std::string> LanFileChangeContext::authorizedDeviceID(const HTTPRequest& request) {
  try {
    return DirectTransportRequestHeaders::parse(request.headers).senderDeviceID.rawValue();
  } catch (const DirectTransportHeaderError&) {
    // The create answer is built after the item is written, so letting a header error escape would
    // fail a finished create.
    return std::nullopt;
  }
}

}  // namespace kestrova
