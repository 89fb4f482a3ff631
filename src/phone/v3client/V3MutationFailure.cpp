/*
 * Reduces an exception from a failed change to one of five classes. The entry point rethrows the
 * stored exception to recover its type, and each known type goes to its own classifier, which
 * looks at the error's code, case or HTTP status. Types without a classifier are asked one
 * question, whether they mean the agent is unreachable. Where nothing more definite applies the
 * answer is transient, so an unfamiliar failure is treated as worth another try and not as final.
 */
#include "phone/v3client/V3MutationFailure.h"

#include "phone/lan/DirectLanMutationClientError.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace {

V3MutationFailure classifyV3Error(const V3Error& error) {
  switch (error.code) {
    case V3ErrorCode::notFound:
    case V3ErrorCode::notAFolder: return V3MutationFailure::alreadyGone;
    case V3ErrorCode::conflict: {
      // Failures of one upload attempt, not of the change: a new upload may well succeed.
      const bool uploadHiccup =
          error.detail == "hashMismatch" || error.detail == "uploadIncomplete" || error.detail == "restartOffset";
      // The detail text decides: a conflict with "hashMismatch" is transient, while one with any
      // other detail, or none, is a real conflict.
      return uploadHiccup ? V3MutationFailure::transient : V3MutationFailure::conflict;
    }
    // The agent did answer in these cases, but they share the class of an unreachable agent
    // because the trouble lies in its state, not in the change.
    case V3ErrorCode::diskLow:
    case V3ErrorCode::rootUnavailable:
    case V3ErrorCode::internalError: return V3MutationFailure::offline;
    case V3ErrorCode::cursorInvalid:
    case V3ErrorCode::anchorMalformed:
    case V3ErrorCode::limitExceeded:
    case V3ErrorCode::nameInvalid:
    case V3ErrorCode::nameExists:
    case V3ErrorCode::protocolUnsupported: return V3MutationFailure::refused;
  }
  // Reached only by a value outside the cases above; the switch has no default label, which lets
  // compilers warn when a new code is left unsorted.
  return V3MutationFailure::transient;
}

V3MutationFailure classifyMutationClientError(const DirectLanMutationClientError& error) {
  using Case = DirectLanMutationClientError::Case;
  if (error.errorCase() == Case::conflict) return V3MutationFailure::conflict;
  // The status is read only for invalidHTTPStatus; every other case except conflict is transient.
  if (error.errorCase() != Case::invalidHTTPStatus) return V3MutationFailure::transient;
  const int status = error.statusCode();
  // Time-outs, early data and rate limits: the same request may pass later.
  if (status == 408 || status == 425 || status == 429) return V3MutationFailure::transient;
  if (status == 404 || status == 410) return V3MutationFailure::alreadyGone;
  // Must come after the specific codes above, which lie in the same range: 404 is already gone and
  // 429 transient, but 403 ends here as refused.
  if (status >= 400 && status <= 499) return V3MutationFailure::refused;
  if (status >= 500 && status <= 599) return V3MutationFailure::offline;
  return V3MutationFailure::transient;
}

V3MutationFailure classifyTransportError(const V3TransportError& error) {
  using Case = V3TransportError::Case;
  switch (error.errorCase()) {
    // Coarser than the mutation client's sorting: 503 is offline, but a 404 here is transient and
    // not alreadyGone.
    case Case::httpStatus: return error.status() >= 500 ? V3MutationFailure::offline : V3MutationFailure::transient;
    case Case::timedOut:
    case Case::noRoute: return V3MutationFailure::offline;
    case Case::replayed:
    case Case::relayQuotaExceeded:
    case Case::unsignedResponse: return V3MutationFailure::transient;
    case Case::needsRepair:
    case Case::originTooOld:
    case Case::upgradeRequired:
    case Case::unauthorized:
    case Case::responseTooLarge: return V3MutationFailure::refused;
  }
  return V3MutationFailure::transient;
}

V3MutationFailure classifyEngineError(const V3EngineError& error) {
  using Case = V3EngineError::Case;
  switch (error.errorCase()) {
    case Case::noSuchItem: return V3MutationFailure::alreadyGone;
    case Case::serverUnreachable: return V3MutationFailure::offline;
    case Case::syncAnchorExpired:
    case Case::memoryPressure:
    case Case::uploadSourceChanged: return V3MutationFailure::transient;
    case Case::needsRepair:
    case Case::originTooOld: return V3MutationFailure::refused;
  }
  return V3MutationFailure::transient;
}

}  // namespace

V3MutationFailure classifyMutationFailure(const std::exception_ptr& failure) {
  try {
    // `failure` must hold an exception, since rethrowing a null pointer is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const V3Error& error) {
    return classifyV3Error(error);
  } catch (const DirectLanMutationClientError& error) {
    return classifyMutationClientError(error);
  } catch (const V3TransportError& error) {
    return classifyTransportError(error);
  } catch (const V3EngineError& error) {
    return classifyEngineError(error);
  } catch (...) {
    // Passes on the original pointer, as the exception's type is not known here.
    return V3ProviderEngine::isUnreachable(failure) ? V3MutationFailure::offline : V3MutationFailure::transient;
  }
}

}  // namespace kestrova
