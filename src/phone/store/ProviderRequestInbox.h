#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "phone/store/V3ProviderRequestInbox.h"
#include "platform/time/Date.h"

namespace kestrova {

// The drain of the request folder (ProviderRequestFiles).
struct ProviderRequestInbox {
  // Takes at most `limit` waiting files, oldest first. An unreadable or undecodable file is deleted
  // and counted; one the ledger already holds is deleted and listed as a duplicate; any other is
  // handed to `handle`, then marked in the ledger at now() and deleted. When a handler throws, the
  // drain stops at once and reports that request and its error: its file stays, so the next drain
  // meets it first again and everything after it waits behind it.
  //
  // A ledger failure or a failed delete (other than of a file already gone) throws and the result
  // so far is lost; files already deleted stay deleted. A request whose marking failed is handed
  // over again by a later drain; one marked but not deleted is then skipped as a duplicate.
  static ProviderRequestDrainResult drain(const std::filesystem::path& container, ProviderRequestLedger& ledger,
                                          std::int64_t limit, const std::function<Date()>& now,
                                          const ProviderRequestHandler& handle);
};

}  // namespace kestrova
