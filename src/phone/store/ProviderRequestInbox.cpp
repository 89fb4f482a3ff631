/*
 * Settles the waiting files one at a time against the ledger. Only the handler runs inside the
 * try, so its exception ends up in the result, while ledger and file errors leave the drain as
 * exceptions.
 */
#include "phone/store/ProviderRequestInbox.h"

#include "phone/store/ProviderRequestFiles.h"

namespace kestrova {

ProviderRequestDrainResult ProviderRequestInbox::drain(const std::filesystem::path& container,
                                                       ProviderRequestLedger& ledger, std::int64_t limit,
                                                       const std::function<Date()>& now,
                                                       const ProviderRequestHandler& handle) {
  ProviderRequestDrainResult result;
  for (const auto& pending : ProviderRequestFiles::pending(container, limit)) {
    if (!pending.request) {
      ProviderRequestFiles::remove(pending);
      ++result.discardedMalformedCount;
      continue;
    }
    const ProviderRequest& request = *pending.request;
    if (ledger.hasProcessedRequest(request.id)) {
      ProviderRequestFiles::remove(pending);
      result.skippedDuplicateIDs.push_back(request.id);
      continue;
    }
    try {
      handle(request);
    } catch (...) {
      result.failedRequestID = request.id;
      result.failure = std::current_exception();
      return result;
    }
    // Marked before deletion: if the delete fails, the file left behind is found in the ledger
    // next time and not handled again.
    ledger.markRequestProcessed(request.id, now());
    ProviderRequestFiles::remove(pending);
    result.handled.push_back(request);
  }
  return result;
}

}  // namespace kestrova
