#include "phone/lan/DirectEndpointFallback.h"
#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3ClientError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"

namespace kestrova {

bool V3ProviderEngine::isUnreachable(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const V3Error&) {
    return false;
  } catch (const V3ClientError&) {
    return false;
  } catch (const ProviderLocalIndexError&) {
    return false;
  } catch (const V3TransportError& error) {
    using Case = V3TransportError::Case;
    if (error.errorCase() == Case::httpStatus) return error.status() > 499;
    return error.errorCase() == Case::timedOut || error.errorCase() == Case::noRoute;
  } catch (const URLError& error) {
    // A cancelled request says nothing about whether the agent can be reached.
    return error.code() != URLErrorCode::cancelled;
  } catch (const std::exception& error) {
    // A failed fallback over the agent's addresses, a broken connection, or an address that
    // answered a server error: whatever made another address worth trying says this one is out.
    return DirectEndpointFallback::isTransportFailure(error);
  } catch (...) {
    return false;
  }
}

bool V3ProviderEngine::isCancellation(const std::exception_ptr& failure, const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const URLError& error) {
    return error.code() == URLErrorCode::cancelled;
  } catch (...) {
    return false;
  }
}

std::string V3ProviderEngine::describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const V3Error& error) {
    return "v3 error " + std::string(rawValue(error.code));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kestrova
